// Where a run meets a limit or loses what it wrote: a file size limit with
// SIGXFSZ at its default, as a shell's ulimit -f leaves it; a small tmpfs
// at many fill levels under every block encoding; decoded samples kept
// that cannot be read back; and a cut download, whose header promises more
// than the file holds.
#include "faults.h"
#include "shortenencoder.h"

#include <algorithm>
#include <thread>
#include <cmath>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>

namespace {

// A run of `program` in `dir` under a file size limit of `limit` bytes,
// SIGXFSZ at its default.
runresult runlimited(const std::string &program, const std::vector<std::string> &args, const std::string &dir,
                     long limit)
{
	return finishprogram(startprogram(program, args, dir, {.filelimit = limit, .filelimitsignal = true}), dir);
}

// A file that sox writes in `dir` as `name`, of 8 kHz mono (unless
// `options` say otherwise) and `seconds` long, and its bytes.
bytes soxfile(const scratch &dir, const std::string &name, const std::string &options, int seconds = 4)
{
	std::string made = capture(dir.dir, "sox -n -r 8000 -c 1 " + options + " " + name + " synth " +
	                                        std::to_string(seconds) + " sine 300-3000");
	EXPECT_EQ(made.rfind("failed", 0), std::string::npos) << made;
	return readfile(dir.path(name)).value_or("");
}

// Where the body of the first data chunk of a RIFF WAVE file begins.
std::size_t databody(const bytes &wav)
{
	std::size_t pos = 12;
	while (pos + 8 <= wav.size() && wav.compare(pos, 4, "data") != 0) {
		std::size_t size = std::uint8_t(wav[pos + 4]) | std::uint8_t(wav[pos + 5]) << 8 |
		                   std::uint8_t(wav[pos + 6]) << 16 | std::size_t(std::uint8_t(wav[pos + 7])) << 24;
		pos += 8 + size + (size & 1);
	}
	return pos + 8;
}

// `wav` cut to `keep` bytes of its data chunk's body, its sizes saying so:
// a whole file that ends in a short block.
bytes shortened(const bytes &wav, std::size_t keep)
{
	std::size_t body = databody(wav);
	bytes cut = wav.substr(0, body + keep);
	cut.replace(body - 4, 4, le32(std::uint32_t(keep)));
	cut.replace(4, 4, le32(std::uint32_t(cut.size() - 8)));
	return cut;
}

bool soxinstalled()
{
	return installed("sox");
}

// ---- A file size limit ----

// Both converters past a file size limit of their output: a write failure
// that says why, whatever the limit, the old output kept, nothing left; a
// file that keeps its inode (one with a second link), whose output is made
// apart and copied over it only once whole, keeps its old bytes too.
// The limit holds for the files that the messages go to as well: below
// the length of the message lines, they are cut there, and the status says
// that they could not be written.
TEST_P(faults, afilesizelimitisawritefailure)
{
	bytes in = writeinput(s, 200000);
	const bytes want = c.expected(in).value_or("");
	ASSERT_GT(want.size(), 400000u);
	const std::string failed = c.name + ": " + c.outname + ": File too large\n";
	for (long limit : {0l, 1l, 44l, 4096l, 65536l, 65537l, 300000l, long(want.size()) - 1}) {
		for (int place = 0; place < 3; place++) {
			SCOPED_TRACE("limit " + std::to_string(limit) + (place == 0 ? ", new" : place == 1 ? ", kept" : ", in place"));
			std::remove(s.path(c.outname).c_str());
			std::remove(s.path("link").c_str());
			if (place == 1)
				keepfile(s.path(c.outname));
			if (place == 2) {
				ASSERT_TRUE(writefile(s.path(c.outname), "old"));
				ASSERT_EQ(link(s.path(c.outname).c_str(), s.path("link").c_str()), 0);
			}
			runresult r = runlimited(c.program, {c.inname, c.outname}, s.dir, limit);
			const std::string said = "Write Output File Error!!\nFile Problems\n";
			EXPECT_EQ(r.signal, 0) << "ended by a signal";
			EXPECT_EQ(r.status, limit >= long(said.size()) ? 1 : 2);
			EXPECT_EQ(r.out, said.substr(0, std::size_t(limit)));
			EXPECT_EQ(r.err, failed.substr(0, std::size_t(limit)));
			if (place == 1)
				expectkept(s.path(c.outname));
			if (place == 2)
				EXPECT_TRUE(readfile(s.path("link")) == bytes("old")) << "the old file changed";
			expectlisting(s.dir, place == 0   ? std::vector<std::string>{c.inname}
			                     : place == 1 ? std::vector<std::string>{c.inname, c.outname}
			                                  : std::vector<std::string>{c.inname, c.outname, "link"});
		}
	}
}

// A shell's own ulimit -f, in blocks of 512 bytes.
TEST_P(faults, ashellsulimitisawritefailure)
{
	writeinput(s, 200000);
	runresult r = runprogram("/bin/sh", {"-c", "ulimit -f 100 && exec \"$0\" \"$@\"", c.program, c.inname, c.outname},
	                         s.dir);
	EXPECT_EQ(r.signal, 0);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "Write Output File Error!!\nFile Problems\n");
	EXPECT_EQ(r.err, c.name + ": " + c.outname + ": File too large\n");
	expectlisting(s.dir, {c.inname});
}

// A block encoding with a short last block gives fewer samples than whole
// blocks would: the decoded samples kept in the output after room for its
// floats must end where the floats do, so that a limit of the output's own
// size takes it whole. Under limits short of that, the run fails as any
// other write, whether the kept samples or the floats reach the limit.
TEST(limits, ashortlastblockfitsalimitofitsoutputssize)
{
	scratch s;
	std::vector<std::pair<std::string, bytes>> inputs = {
	    {"IMA ADPCM, a last block of a header and a byte", imaadpcmfile(100000, 17, bytes("\x10\x00\x05\x00\x7f", 5))},
	    {"IMA ADPCM, a last block of two of its groups", imaadpcmfile(100000, 18, bytes(12, '\x33'))},
	};
	if (soxinstalled()) {
		bytes ms = soxfile(s, "ms.wav", "-e ms-adpcm");
		bytes gsm = soxfile(s, "gsm.wav", "-e gsm-full-rate");
		bytes ima = soxfile(s, "ima.wav", "-e ima-adpcm -c 2");
		// sox's blocks: 256 bytes of Microsoft ADPCM, 65 of GSM 6.10 and
		// 512 of IMA ADPCM at 8 kHz.
		inputs.push_back({"sox's Microsoft ADPCM, a short last block", shortened(ms, 256 * 60 + 107)});
		inputs.push_back({"sox's GSM 6.10, a short last block", shortened(gsm, 65 * 90 + 64)});
		inputs.push_back({"sox's stereo IMA ADPCM, a short last block", shortened(ima, 512 * 50 + 8 + 8 * 20)});
	}
	for (const auto &[what, input] : inputs) {
		SCOPED_TRACE(what);
		ASSERT_TRUE(writefile(s.path("in.wav"), input));
		ASSERT_EQ(runprogram(BRISOMET, {"in.wav", "want.flt"}, s.dir).err, "");
		const bytes want = readfile(s.path("want.flt")).value_or("");
		ASSERT_GT(want.size(), 0u);
		runresult r = runlimited(BRISOMET, {"in.wav", "out.flt"}, s.dir, long(want.size()));
		EXPECT_EQ(r.signal, 0);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, "");
		EXPECT_TRUE(readfile(s.path("out.flt")).value_or("") == want) << "not the output made with no limit";
		for (long limit : {long(want.size()) - 1, long(want.size()) / 2 + 1, long(want.size()) / 2 - 1, 4096l}) {
			std::remove(s.path("out.flt").c_str());
			r = runlimited(BRISOMET, {"in.wav", "out.flt"}, s.dir, limit);
			EXPECT_EQ(r.signal, 0) << limit;
			EXPECT_EQ(r.out, "Write Output File Error!!\nFile Problems\n") << limit;
			EXPECT_EQ(r.err, "brisomet: out.flt: File too large\n") << limit;
		}
		std::remove(s.path("want.flt").c_str());
		std::remove(s.path("in.wav").c_str());
	}
	std::vector<std::string> left = listing(s.dir);
	left.erase(std::remove_if(left.begin(), left.end(), [](const std::string &n) { return n != "out.flt"; }),
	           left.end());
	EXPECT_TRUE(left.empty()) << "an output was left by a failed run";
}

// ---- A full file system during a block-encoded run ----

// Every block encoding, the output on a tmpfs with room for half of it up
// to all but a little: the run fails as a write of the output, naming it
// and why, and leaves nothing there.
TEST(limits, afullfilesystemistheoutputsfault)
{
	if (!soxinstalled())
		GTEST_SKIP() << "sox is not installed: no Microsoft ADPCM or GSM 6.10 files to try";
	scratch roomy;
	std::vector<std::pair<std::string, bytes>> inputs = {
	    {"IMA ADPCM", imaadpcmfile(60000, 19)},
	    {"Microsoft ADPCM", soxfile(roomy, "ms.wav", "-e ms-adpcm", 60)},
	    {"GSM 6.10", soxfile(roomy, "gsm.wav", "-e gsm-full-rate", 60)},
	    {"stereo IMA ADPCM", soxfile(roomy, "ima.wav", "-e ima-adpcm -c 2", 30)},
	};
	for (const auto &[what, input] : inputs) {
		SCOPED_TRACE(what);
		ASSERT_TRUE(writefile(roomy.path("in.wav"), input));
		ASSERT_EQ(runprogram(BRISOMET, {"in.wav", "want.flt"}, roomy.dir).err, "");
		const off_t size = off_t(readfile(roomy.path("want.flt")).value_or("").size());
		ASSERT_GT(size, 1 << 20);
		for (int level = 0; level < 8; level++) {
			off_t room = size / 2 + (size / 2 - 8192) * level / 7;
			SCOPED_TRACE("room for " + std::to_string(room) + " of " + std::to_string(size) + " bytes");
			mounted small;
			std::string options = "size=" + std::to_string(size + (1 << 20));
			if (!tmpfs(small, options.c_str()))
				GTEST_SKIP() << "cannot mount a tmpfs here (needs root): the full file system is not tried";
			struct statvfs fs;
			ASSERT_EQ(statvfs(small.s.dir.c_str(), &fs), 0);
			off_t avail = off_t(fs.f_bavail * fs.f_frsize);
			ASSERT_TRUE(writefile(small.s.path("filler"), bytes(std::size_t(avail - room), 'f')));
			const std::string out = small.s.path("out.flt");
			runresult r = runprogram(BRISOMET, {roomy.path("in.wav"), out}, roomy.dir);
			EXPECT_EQ(r.status, 1);
			EXPECT_EQ(r.out, "Write Output File Error!!\nFile Problems\n");
			EXPECT_EQ(r.err, "brisomet: " + out + ": No space left on device\n");
			expectlisting(small.s.dir, {"filler"});
			std::remove(small.s.path("filler").c_str());
		}
	}
}

// ---- Decoded samples that do not read back ----

// A disk that cannot give back what brisomet kept in its output: the run
// fails as a write of the output, and its old file stays.
TEST(limits, keptsamplesthatcannotbereadbackfailtherun)
{
	scratch s;
	ASSERT_TRUE(writefile(s.path("in.wav"), imaadpcmfile(20000, 21)));
	keepfile(s.path("out.flt"));
	faultedrun run = runwithfaults(converters[1], s, "preadeio");
	if (!made(run, "preadeio"))
		GTEST_SKIP() << "the fault library reaches no pread here (a static build)";
	EXPECT_EQ(run.r.status, 1);
	EXPECT_EQ(run.r.out, "Write Output File Error!!\nFile Problems\n");
	EXPECT_EQ(run.r.err, "brisomet: out.flt: its decoded samples, kept in it, could not be read back whole: "
	                     "Input/output error\n");
	expectkept(s.path("out.flt"));
	expectlisting(s.dir, {"in.wav", "out.flt"});
}

// Reads the pipe `fd` to its end, and closes it.
bytes drain(int fd)
{
	bytes out;
	char buf[65536];
	for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0;)
		if (n > 0)
			out.append(buf, std::size_t(n));
		else if (errno != EINTR)
			break;
	close(fd);
	return out;
}

// The descriptor of the running program `pid` open on an unnamed file in
// `folder` of `size` bytes, opened again through /proc for writing; -1
// while there is none.
int reopenkept(pid_t pid, const std::string &folder, off_t size)
{
	std::string fds = "/proc/" + std::to_string(pid) + "/fd/";
	for (int fd = 3; fd < 64; fd++) {
		char target[4096];
		ssize_t n = readlink((fds + std::to_string(fd)).c_str(), target, sizeof target - 1);
		struct stat st;
		if (n <= 0 || std::string(target, std::size_t(n)).rfind(folder + "/", 0) != 0 ||
		    stat((fds + std::to_string(fd)).c_str(), &st) != 0 || st.st_size != size)
			continue;
		return open((fds + std::to_string(fd)).c_str(), O_RDWR | O_CLOEXEC);
	}
	return -1;
}

// brisomet writing to a pipe keeps its decoded samples in a file in the
// scratch folder, which the test finds whole once the first pass is over;
// the second pass then waits on the pipe, which the test reads only after
// it has cut that file short or written zeros over a stretch of it. Either
// is a failed write of those samples, naming the folder where they were
// kept, and no success.
TEST(limits, keptsamplesthatcomebackshortorchangedfailtherun)
{
	const std::size_t blocks = 200000, samples = 9 * blocks;
	struct damage {
		std::string what;
		std::function<void(int)> make;
		std::string why;
	};
	const std::vector<damage> damages = {
	    {"cut short", [](int fd) { EXPECT_EQ(ftruncate(fd, 600000), 0); }, "it came back short"},
	    {"zeros written over a stretch",
	     [](int fd) { EXPECT_EQ(pwrite(fd, bytes(70000, '\0').data(), 70000, 1500000), 70000); },
	     "what it read back is not what was written"},
	};
	for (const damage &d : damages) {
		SCOPED_TRACE(d.what);
		scratch s, kept;
		ASSERT_TRUE(writefile(s.path("in.wav"), imaadpcmfile(blocks, 23)));
		int p[2];
		ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
		pid_t pid = startprogram(BRISOMET, {"in.wav", "-"}, s.dir,
		                         {.environment = {"TMPDIR=" + kept.dir}, .stdoutfd = p[1]});
		close(p[1]);
		int fd = -1;
		for (int i = 0; i < 600000 && fd < 0 && !ended(pid); i++) {
			fd = reopenkept(pid, kept.dir, off_t(2 * samples));
			if (fd < 0)
				usleep(100);
		}
		EXPECT_GE(fd, 0) << "the samples kept were never seen whole";
		if (fd >= 0) {
			d.make(fd);
			close(fd);
		}
		bytes out = drain(p[0]);
		runresult r = finishprogram(pid, s.dir);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, "Write Output File Error!!\nbrisomet: " + kept.dir +
		                     ": the decoded samples of a run kept here could not be read back whole: " + d.why +
		                     "\nFile Problems\n");
		// Standard output takes the floats as they are made; samples that
		// never came back have none.
		if (d.why == "it came back short")
			EXPECT_LT(out.size(), 4 * samples) << "every float was written";
		expectlisting(kept.dir, {});
	}
}

// ---- A pipe's copy that loses what was written to it ----

// A copy of a pipe whose first large write the file system took and lost
// (the fault library puts zeros in its place): the bytes read back are not
// what was written, and the run fails without converting them, whichever
// program, wherever the copy is (beside the output, or in the scratch
// folder when the output is standard output), and whatever the encoding.
TEST(limits, apipescopythatlostitsbytesisnotconverted)
{
	struct route {
		std::string what, program, inname, outname;
		bytes input;
	};
	const std::vector<route> routes = {
	    {"cat in.flt | quarlend - out.wav", QUARLEND, "-", "out.wav", converters[0].input(300000)},
	    {"cat pcm.wav | brisomet stdin.wav -", BRISOMET, "stdin.wav", "-", wavinput(300000)},
	    {"cat pcm.wav | brisomet stdin.wav out.flt", BRISOMET, "stdin.wav", "out.flt", wavinput(300000)},
	    {"cat ima.wav | brisomet stdin.wav out.flt", BRISOMET, "stdin.wav", "out.flt", imaadpcmfile(100000, 31)},
	};
	for (const route &t : routes) {
		SCOPED_TRACE(t.what);
		scratch s, tmp, logs;
		if (t.inname != "-")
			ASSERT_EQ(symlink("/dev/stdin", s.path(t.inname).c_str()), 0);
		if (t.outname != "-")
			keepfile(s.path(t.outname));
		runoptions options = faultoptions("lostcopy", logs.path("log"));
		options.environment.push_back("TMPDIR=" + tmp.dir);
		int p[2];
		ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
		options.stdinfd = p[0];
		pid_t pid = startprogram(t.program, {t.inname, t.outname}, s.dir, options);
		close(p[0]);
		// As cat writes it, from another process; the program may stop
		// reading early.
		std::thread writer([&] {
			void (*before)(int) = std::signal(SIGPIPE, SIG_IGN);
			for (std::size_t at = 0; at < t.input.size();) {
				ssize_t n = write(p[1], t.input.data() + at, t.input.size() - at);
				if (n <= 0)
					break;
				at += std::size_t(n);
			}
			std::signal(SIGPIPE, before);
			close(p[1]);
		});
		runresult r = finishprogram(pid, s.dir);
		writer.join();
		std::string program = t.program == QUARLEND ? "quarlend" : "brisomet";
		if (readfile(logs.path("log")).value_or("").find("lostcopy") == std::string::npos)
			GTEST_SKIP() << "the fault library reaches no write here (a static build)";
		const std::string said = "Read Input File Error!!\n" + program + ": " + t.inname +
		                         ": it cannot be read twice, and the copy of it made to read it twice did not read "
		                         "back as it was written\n";
		EXPECT_EQ(r.status, 1);
		if (t.outname == "-") {
			// Standard output, written in place, has taken what was made.
			EXPECT_EQ(r.err, said + "File Problems\n");
		} else {
			EXPECT_EQ(r.out, "Read Input File Error!!\nFile Problems\n");
			EXPECT_EQ(r.err, said.substr(said.find('\n') + 1));
			expectkept(s.path(t.outname));
		}
		expectlisting(tmp.dir, {});
		expectlisting(s.dir, t.outname == "-" ? std::vector<std::string>{t.inname}
		                     : t.inname == "-"  ? std::vector<std::string>{t.outname}
		                                        : std::vector<std::string>{t.inname, t.outname});
	}
}

// ---- A block-encoded input changed while its kept samples are converted ----

// brisomet reads a block-encoded input once and converts the samples it
// kept; it reads the input again for its digest alone. Two blocks swapped
// through a shared mapping whose pages are dirty already (on a tmpfs,
// where nothing writes them back, so that no time changes), once the
// first pass is over and while the second waits on the pipe of its
// output, are seen.
TEST(limits, blocksswappedthroughasharedmappingarerefused)
{
	mounted fs;
	if (!tmpfs(fs, "size=256m"))
		GTEST_SKIP() << "cannot mount a tmpfs here (needs root): a write back would change the times";
	scratch make;
	struct blockfile {
		std::string what;
		bytes file;
		std::size_t block; // bytes of a block
	};
	std::vector<blockfile> files = {{"IMA ADPCM", imaadpcmfile(200000, 29), 8}};
	if (soxinstalled()) {
		files.push_back({"Microsoft ADPCM", soxfile(make, "ms.wav", "-e ms-adpcm", 120), 256});
		files.push_back({"GSM 6.10", soxfile(make, "gsm.wav", "-e gsm-full-rate", 120), 65});
	}
	for (const blockfile &f : files) {
		SCOPED_TRACE(f.what);
		scratch s(fs.s.dir), kept;
		ASSERT_TRUE(writefile(s.path("in.wav"), f.file));
		ASSERT_EQ(runprogram(BRISOMET, {"in.wav", "want.flt"}, s.dir).err, "");
		const off_t floats = off_t(readfile(s.path("want.flt")).value_or("").size());
		std::remove(s.path("want.flt").c_str());
		const std::size_t body = databody(f.file), a = body + 10 * f.block, b = body + 1000 * f.block;
		ASSERT_NE(f.file.substr(a, f.block), f.file.substr(b, f.block)) << "the blocks to swap are the same";
		int fd = open(s.path("in.wav").c_str(), O_RDWR | O_CLOEXEC);
		ASSERT_GE(fd, 0);
		auto map = static_cast<char *>(mmap(nullptr, f.file.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
		ASSERT_NE(map, MAP_FAILED);
		for (std::size_t at = 0; at < f.file.size(); at += 4096)
			map[at] = f.file[at];
		struct stat before, after;
		ASSERT_EQ(fstat(fd, &before), 0);
		int p[2];
		ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
		pid_t pid = startprogram(BRISOMET, {"in.wav", "-"}, s.dir,
		                         {.environment = {"TMPDIR=" + kept.dir}, .stdoutfd = p[1]});
		close(p[1]);
		int seen = -1;
		for (int i = 0; i < 600000 && seen < 0 && !ended(pid); i++) {
			seen = reopenkept(pid, kept.dir, floats / 2);
			if (seen < 0)
				usleep(100);
		}
		EXPECT_GE(seen, 0) << "the samples kept were never seen whole";
		if (seen >= 0)
			close(seen);
		bytes swap = f.file.substr(a, f.block);
		std::memcpy(map + a, map + b, f.block);
		std::memcpy(map + b, swap.data(), f.block);
		ASSERT_EQ(fstat(fd, &after), 0);
		bytes out = drain(p[0]);
		runresult r = finishprogram(pid, s.dir);
		munmap(map, f.file.size());
		close(fd);
		ASSERT_TRUE(after.st_mtim.tv_sec == before.st_mtim.tv_sec && after.st_mtim.tv_nsec == before.st_mtim.tv_nsec &&
		            after.st_ctim.tv_sec == before.st_ctim.tv_sec && after.st_ctim.tv_nsec == before.st_ctim.tv_nsec)
		    << "the mapped write changed the input's times: not the fault meant";
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, "Input File Changed!!\nbrisomet: in.wav: its second reading found other bytes than the "
		                 "first\nFile Problems\n");
		expectlisting(kept.dir, {});
	}
}

// ---- A cut download ----

// The size of a WAV file's data chunk, and where its body begins.
std::uint64_t datasize(const bytes &wav)
{
	std::size_t body = databody(wav);
	return std::uint64_t(std::uint8_t(wav[body - 4])) | std::uint64_t(std::uint8_t(wav[body - 3])) << 8 |
	       std::uint64_t(std::uint8_t(wav[body - 2])) << 16 | std::uint64_t(std::uint8_t(wav[body - 1])) << 24;
}

// `v` with its digits in groups of three.
std::string grouped(std::uint64_t v)
{
	std::string digits = std::to_string(v), text;
	for (std::size_t i = 0; i < digits.size(); i++) {
		if (i > 0 && (digits.size() - i) % 3 == 0)
			text += ',';
		text += digits[i];
	}
	return text;
}

// Files that sox, ffmpeg and sndfile-convert wrote, cut as a download that
// stopped: each converts what it holds, as the same file with its sizes
// mended does, and one line says how much it lacks. Sizes that writers
// leave for a length not known (a pipe's) say nothing.
TEST(limits, acutdownloadconvertswithaword)
{
	scratch s;
	struct peerfile {
		std::string what, tool, command, name;
		std::size_t width; // bytes of a sample
	};
	const std::vector<peerfile> files = {
	    {"sox, 16-bit", "sox", "sox -n -r 8000 -b 16 sox16.wav synth 3 sine 440", "sox16.wav", 2},
	    {"sox, stereo 24-bit", "sox", "sox -n -r 8000 -b 24 -c 2 sox24.wav synth 3 sine 440", "sox24.wav", 3},
	    {"ffmpeg, 16-bit", "ffmpeg",
	     "ffmpeg -loglevel error -f lavfi -i sine=d=3 -ar 8000 -c:a pcm_s16le ffmpeg16.wav", "ffmpeg16.wav", 2},
	    {"ffmpeg, float", "ffmpeg",
	     "ffmpeg -loglevel error -f lavfi -i sine=d=3 -ar 8000 -c:a pcm_f32le ffmpegf.wav", "ffmpegf.wav", 4},
	    {"sndfile-convert, 16-bit", "sndfile-convert",
	     "sox -n -r 8000 -b 16 -c 1 src.wav synth 3 sine 440 && sndfile-convert -pcm16 src.wav sndfile16.wav",
	     "sndfile16.wav", 2},
	};
	for (const peerfile &f : files) {
		SCOPED_TRACE(f.what);
		if (!installed(f.tool) || !installed("sox"))
			continue;
		ASSERT_EQ(capture(s.dir, f.command).rfind("failed", 0), std::string::npos);
		const bytes whole = readfile(s.path(f.name)).value_or("");
		const std::size_t body = databody(whole);
		const std::uint64_t size = datasize(whole);
		ASSERT_EQ(body + size, whole.size()) << "a chunk after the data";
		for (std::size_t held : {std::size_t(0), std::size_t(1), size / 3, size / 2 + 1, std::size_t(size - 1)}) {
			SCOPED_TRACE("holding " + std::to_string(held) + " of " + std::to_string(size));
			ASSERT_TRUE(writefile(s.path("in.wav"), whole.substr(0, body + held)));
			ASSERT_TRUE(writefile(s.path("mended.wav"), shortened(whole, held)));
			runresult r = runprogram(BRISOMET, {"in.wav", "out.flt"}, s.dir);
			EXPECT_EQ(r.status, 1);
			EXPECT_EQ(r.out, "");
			EXPECT_EQ(r.err, "brisomet: in.wav: the data chunk ends " + grouped(size - held) +
			                     " bytes past the end of the file; converted the " + grouped(held / f.width) +
			                     " samples it holds\n");
			EXPECT_EQ(runprogram(BRISOMET, {"mended.wav", "mended.flt"}, s.dir).err, "");
			EXPECT_TRUE(readfile(s.path("out.flt")) == readfile(s.path("mended.flt")))
			    << "not what the whole file of those samples gives";
		}
	}
	// What writers leave for a length they did not know: sox's 0x7ffff000
	// and ffmpeg's 0xffffffff on a pipe, then cut further.
	const std::vector<std::pair<std::string, std::string>> streamed = {
	    {"sox", "sox -n -r 8000 -b 16 -t wav - synth 3 sine 440 | head -c 20000 > in.wav"},
	    {"ffmpeg", "ffmpeg -loglevel error -f lavfi -i sine=d=3 -ar 8000 -f wav - | head -c 20000 > in.wav"},
	};
	for (const auto &[tool, command] : streamed) {
		SCOPED_TRACE(tool + " on a pipe");
		if (!installed(tool))
			continue;
		(void)capture(s.dir, command);
		runresult r = runprogram(BRISOMET, {"in.wav", "out.flt"}, s.dir);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, "");
	}
	// A SPHERE file that sox wrote, whose sample_count promises more.
	if (installed("sox")) {
		ASSERT_EQ(capture(s.dir, "sox -n -r 8000 -b 16 in.sph synth 1 sine 440").rfind("failed", 0),
		          std::string::npos);
		bytes sph = readfile(s.path("in.sph")).value_or("");
		ASSERT_EQ(sph.size(), 1024u + 16000);
		ASSERT_TRUE(writefile(s.path("in.wav"), sph.substr(0, 1024 + 5001)));
		runresult r = runprogram(BRISOMET, {"in.wav", "out.flt"}, s.dir);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, "brisomet: in.wav: what sample_count promises ends 10,999 bytes past the end of the file; "
		                 "converted the 2,500 samples it holds\n");
		EXPECT_EQ(readfile(s.path("out.flt")).value_or("").size(), 4u * 2500);
	}
}

// ---- SPHERE headers ----

// A NIST SPHERE file: its header of `length` bytes (as the header's own
// length line gives it, in `lengthtext` unless that is empty), its fields,
// then `data`.
bytes spherefile(const std::string &fields, const bytes &data, std::size_t length = 1024,
                 const std::string &lengthtext = "")
{
	bytes head = "NIST_1A\n" + (lengthtext.empty() ? "   " + std::to_string(length) : lengthtext) + "\n" + fields +
	             "end_head\n";
	return head + bytes(length > head.size() ? length - head.size() : 0, ' ') + data;
}

// The samples that sox reads from the file `name` in `dir`, a SPHERE file
// unless `options` say otherwise, as
// 32-bit integers (a 16-bit sample shifted up by 16), divided by their
// largest magnitude in double precision and rounded once: what brisomet
// must give, by sox's reading of the header.
std::optional<bytes> soxdivided(const scratch &dir, const std::string &name, const std::string &options = "-t sph")
{
	std::string raw = capture(dir.dir, "sox " + options + " " + name + " -t raw -e signed -b 32 -L - 2>/dev/null");
	if (raw.rfind("failed", 0) == 0 || raw.size() % 4 != 0)
		return std::nullopt;
	std::vector<double> values;
	double peak = 0;
	for (std::size_t i = 0; i < raw.size(); i += 4) {
		std::uint32_t u = std::uint8_t(raw[i]) | std::uint8_t(raw[i + 1]) << 8 | std::uint8_t(raw[i + 2]) << 16 |
		                  std::uint32_t(std::uint8_t(raw[i + 3])) << 24;
		values.push_back(double(std::int32_t(u)));
		peak = std::max(peak, std::abs(values.back()));
	}
	std::vector<float> divided;
	for (double v : values)
		divided.push_back(float(v / (peak == 0 ? 1 : peak)));
	return floatbytes(divided);
}

// SPHERE headers read as sox reads them: a value is the first word after
// its type, the header's length is read as strtol reads it, one-byte
// samples are taken whatever their byte order says, wider ones with "10"
// are big-endian, A-law is decoded; each against sox's reading of the
// same file. And the headers that no reading can take are refused: a
// negative sample width, a used field with no value or with no digits
// where a number is meant, a header past 64 KiB.
TEST(limits, sphereheadersasothersreadthem)
{
	if (!soxinstalled())
		GTEST_SKIP() << "sox is not installed: no reading to compare with";
	scratch s;
	bytes ramp;
	for (int i = 0; i < 300; i++)
		ramp += char(i * 37 + i / 7);
	struct sphererow {
		std::string what;
		bytes file;
		std::optional<bytes> same = std::nullopt; // the file sox reads in its place, which it refuses
		std::string options = "-t sph";           // how sox is told what it reads
	};
	const std::vector<sphererow> read = {
	    {"words after the value", spherefile("sample_n_bytes -i 2 bytes\nsample_byte_format -s2 10 10\n", ramp)},
	    {"a header length with leading zeros", spherefile("sample_n_bytes -i 2\n", ramp, 1024, "0001024")},
	    {"pcm, with nothing after the comma", spherefile("sample_coding -s4 pcm,\n", ramp),
	     spherefile("sample_coding -s3 pcm\n", ramp)},
	    {"one-byte samples marked 10", spherefile("sample_n_bytes -i 1\nsample_byte_format -s2 10\n", ramp)},
	    {"one-byte samples marked 01", spherefile("sample_n_bytes -i 1\nsample_byte_format -s2 01\n", ramp)},
	    {"24-bit samples marked 10", spherefile("sample_n_bytes -i 3\nsample_byte_format -s2 10\n", ramp)},
	    {"32-bit samples marked 10", spherefile("sample_n_bytes -i 4\nsample_byte_format -s2 10\n", ramp)},
	    {"32-bit samples marked 01", spherefile("sample_n_bytes -i 4\nsample_byte_format -s2 01\n", ramp)},
	    {"stereo 24-bit, big-endian",
	     spherefile("channel_count -i 2\nsample_n_bytes -i 3\nsample_byte_format -s2 10\n", ramp.substr(0, 294))},
	    // sox reads no A-law SPHERE file: its samples alone, as raw A-law.
	    {"A-law", spherefile("sample_coding -s4 alaw\nsample_n_bytes -i 1\n", ramp), ramp,
	     "-t raw -e a-law -b 8 -c 1 -r 8000"},
	    {"A-law, stereo", spherefile("channel_count -i 2\nsample_coding -s4 alaw\n", ramp), ramp,
	     "-t raw -e a-law -b 8 -c 2 -r 8000"},
	};
	for (const sphererow &r : read) {
		SCOPED_TRACE(r.what);
		ASSERT_TRUE(writefile(s.path("in.wav"), r.same.value_or(r.file)));
		std::optional<bytes> want = soxdivided(s, "in.wav", r.options);
		ASSERT_TRUE(writefile(s.path("in.wav"), r.file));
		ASSERT_TRUE(want.has_value()) << "sox does not read it";
		runresult run = runprogram(BRISOMET, {"in.wav", "out.flt"}, s.dir);
		EXPECT_EQ(run.status, 1);
		EXPECT_EQ(run.out, "");
		EXPECT_EQ(run.err, "");
		EXPECT_TRUE(readfile(s.path("out.flt")) == want) << "not sox's reading";
		std::remove(s.path("out.flt").c_str());
	}
	const std::string unparsed = "a NIST SPHERE header that does not parse";
	const std::vector<std::pair<bytes, std::string>> refused = {
	    {spherefile("sample_n_bytes -i -3\n", ramp), "a NIST SPHERE sample width that is not read"},
	    {spherefile("sample_count -i abc\n", ramp), unparsed},
	    {spherefile("sample_count -i -\n", ramp), unparsed},
	    {spherefile("sample_count -i\n", ramp), unparsed},
	    {spherefile("channel_count -i x2\n", ramp), unparsed},
	    {spherefile("channel_count -i\n", ramp), unparsed},
	    {spherefile("sample_n_bytes -i two\n", ramp), unparsed},
	    {spherefile("sample_n_bytes -i \t\n", ramp), unparsed},
	    {spherefile("sample_byte_format -s2\n", ramp), unparsed},
	    {spherefile("sample_coding -s3 \n", ramp), unparsed},
	    {spherefile("", ramp, 70000), unparsed},
	    {spherefile("", ramp, 1024, "abc"), unparsed},
	    {spherefile("", ramp, 1024, "-1024"), unparsed},
	};
	for (const auto &[file, why] : refused) {
		SCOPED_TRACE(file.substr(0, 60));
		ASSERT_TRUE(writefile(s.path("in.wav"), file));
		runresult run = runprogram(BRISOMET, {"in.wav", "out.flt"}, s.dir);
		EXPECT_EQ(run.status, 1);
		EXPECT_EQ(run.out, "Unsupported WAV Format!!\nFile Problems\n");
		EXPECT_EQ(run.err, "brisomet: in.wav: " + why + "\n");
		expectlisting(s.dir, {"in.wav"});
	}
}

// ---- Hidden names, syncs and scratch folders ----

// The hidden temporary names in `dir`.
std::vector<std::string> hiddennames(const std::string &dir)
{
	std::vector<std::string> names;
	for (const std::string &name : listing(dir))
		if (name.size() > 4 && name[0] == '.' && name.compare(name.size() - 4, 4, ".tmp") == 0)
			names.push_back(name);
	return names;
}

// Where no unnamed file can be made, the pipe's copy is a hidden named file
// beside the output, open to its user alone while it has a name.
TEST_P(faults, apipescopyunderahiddennameisprivate)
{
	scratch logs;
	std::string name = c.anyinputname ? "-" : "pipe.wav";
	if (name != "-")
		ASSERT_EQ(symlink("/dev/stdin", s.path(name).c_str()), 0);
	bytes in = c.input(5000);
	std::string pause = logs.path("pause");
	ASSERT_EQ(mkfifo(pause.c_str(), 0600), 0);
	runoptions options = faultoptions("notmpfile,pauseintemp", logs.path("log"));
	options.environment.push_back("FAULTSHIMPAUSE=" + pause);
	options.stdindata = in;
	pid_t pid = startprogram(c.program, {name, c.outname}, s.dir, options);
	int hold = pausedat(pid, pause);
	std::vector<std::string> hidden = hiddennames(s.dir);
	mode_t mode = hidden.size() == 1 ? permissions(s.path(hidden[0])) : 0;
	if (hold >= 0)
		close(hold);
	runresult r = finishprogram(pid, s.dir);
	if (hold < 0)
		GTEST_SKIP() << "the preloaded library did not pause the program in this build: not tried";
	ASSERT_EQ(hidden.size(), 1u) << "not one hidden file beside the output while the copy was made";
	EXPECT_EQ(mode, mode_t(0600));
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "");
	EXPECT_TRUE(readfile(s.path(c.outname)) == c.expected(in));
	expectlisting(s.dir, name == "-" ? std::vector<std::string>{c.outname} : std::vector<std::string>{name, c.outname});
}

// The unnamed output linked under a hidden name, to be renamed over the old
// file: another file put under that name while the run waits there is not
// renamed over the output, and stays.
TEST_P(faults, anunnamedoutputshiddennameischeckedbeforetherename)
{
	scratch logs;
	writeinput(s);
	keepfile(s.path(c.outname));
	std::string pause = logs.path("pause");
	ASSERT_EQ(mkfifo(pause.c_str(), 0600), 0);
	runoptions options = faultoptions("pauseinlink", logs.path("log"));
	options.environment.push_back("FAULTSHIMPAUSE=" + pause);
	pid_t pid = startprogram(c.program, {c.inname, c.outname}, s.dir, options);
	int hold = pausedat(pid, pause);
	std::vector<std::string> hidden = hiddennames(s.dir);
	bool replaced = hidden.size() == 1 && writefile(s.path("other"), "other") &&
	                rename(s.path("other").c_str(), s.path(hidden[0]).c_str()) == 0;
	if (hold >= 0)
		close(hold);
	runresult r = finishprogram(pid, s.dir);
	if (hold < 0)
		GTEST_SKIP() << "the preloaded library did not pause the program in this build: not tried";
	ASSERT_TRUE(replaced) << "no hidden name to put another file under";
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "Write Output File Error!!\nFile Problems\n");
	EXPECT_EQ(r.err, c.name + ": " + c.outname +
	                     ": its temporary file was replaced by another file, which was left in place\n");
	expectkept(s.path(c.outname));
	EXPECT_TRUE(readfile(s.path(hidden[0])) == "other") << "the other file was not left where it was put";
	expectlisting(s.dir, {c.inname, c.outname, hidden[0]});
}

// A sync that a file system answers with EINVAL (it does not apply there)
// is no failure.
TEST_P(faults, afdatasyncthatdoesnotapplyisnofailure)
{
	bytes in = writeinput(s);
	keepfile(s.path(c.outname));
	scratch logs;
	faultedrun run = runwithfaults(c, s, "fdatasyncinval");
	if (!made(run, "fdatasyncinval"))
		GTEST_SKIP() << "the fault library reaches no fdatasync here (a static build)";
	EXPECT_EQ(run.r.status, 1);
	EXPECT_EQ(run.r.out, "");
	EXPECT_EQ(run.r.err, "");
	EXPECT_TRUE(readfile(s.path(c.outname)) == c.expected(in));
	expectlisting(s.dir, {c.inname, c.outname});
}

// A hidden temporary output whose removal the file system refuses five
// times over (still finishing a close) is removed by the retries, when a
// run fails.
TEST_P(faults, ahiddennamewhoseremovalfailsisremovedbytheretries)
{
	for (bool existing : {false, true}) {
		SCOPED_TRACE(existing ? "an existing output" : "a new output name");
		scratch t;
		writefile(t.path(c.inname), c.input(100000));
		if (existing)
			keepfile(t.path(c.outname));
		faultedrun run = runwithfaults(c, t, "notmpfile,unlinkrepeat", 65536);
		if (!made(run, "unlinkrepeat"))
			GTEST_SKIP() << "the fault library reaches no unlinkat here (a static build)";
		std::size_t refused = 0;
		for (std::size_t at = 0; (at = run.log.find("unlinkrepeat\n", at)) != std::string::npos; at++)
			refused++;
		EXPECT_EQ(refused, 5u) << "the removal was not refused five times: " << run.log;
		EXPECT_EQ(run.r.status, 1);
		EXPECT_EQ(run.r.out, "Write Output File Error!!\nFile Problems\n");
		if (existing)
			expectkept(t.path(c.outname));
		expectlisting(t.dir, existing ? std::vector<std::string>{c.inname, c.outname}
		                              : std::vector<std::string>{c.inname});
	}
}

// brisomet writing to standard output copies a pipe into the scratch folder
// ($TMPDIR), not beside any output: from a folder where nothing can be made
// the pipeline converts; with $TMPDIR missing or full it fails, and no
// other folder is used in its place.
TEST(limits, apipelinetostandardoutputcopiesintmpdir)
{
	mounted cwd, full;
	if (!tmpfs(cwd, "size=1m") || !tmpfs(full, "size=64k"))
		GTEST_SKIP() << "cannot mount a tmpfs here (needs root): not tried";
	scratch links, tmp;
	ASSERT_EQ(symlink("/dev/stdin", links.path("pipe.wav").c_str()), 0);
	ASSERT_EQ(mount("tmpfs", cwd.s.dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, "size=1m"), 0);
	for (int i = 0; writefile(full.s.path("filler" + std::to_string(i)), bytes(4096, 'f')); i++)
		;
	const bytes in = wavinput(5000);
	ASSERT_TRUE(writefile(tmp.path("in.wav"), in));
	const std::optional<bytes> want = converters[1].expected(in);
	std::remove(tmp.path("in.wav").c_str());
	const std::string notseekable = "Input File Not Seekable!!\nbrisomet: " + links.path("pipe.wav") +
	                                ": cannot be read twice, and ";
	struct row {
		std::string what, tmpdir, err;
	};
	const std::vector<row> rows = {
	    {"$TMPDIR a folder with room", tmp.dir, ""},
	    {"$TMPDIR missing", tmp.path("missing"),
	     notseekable + "no copy of it can be made in the folder for scratch files: No such file or directory\n"
	                   "File Problems\n"},
	    {"$TMPDIR full", full.s.dir,
	     notseekable + "a copy of it could not be written: No space left on device\nFile Problems\n"},
	};
	for (const row &w : rows) {
		SCOPED_TRACE(w.what);
		// The harness keeps what the program writes in the folder it is
		// given: the program goes to its read-only one from there.
		runresult r = finishprogram(
		    startprogram("/bin/sh", {"-c", "cd \"$0\" && exec \"$1\" \"$2\" -", cwd.s.dir, BRISOMET, links.path("pipe.wav")},
		                 links.dir, {.stdindata = in, .environment = {"TMPDIR=" + w.tmpdir}}),
		    links.dir);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err, w.err);
		if (w.err.empty())
			EXPECT_TRUE(r.out == want) << "not the conversion";
		else
			EXPECT_EQ(r.out, "");
		expectlisting(tmp.dir, {});
		expectlisting(links.dir, {"pipe.wav"});
	}
}

// Two whole 1 KiB groups of the samples swapped within one read of the
// second pass, through a shared mapping whose pages are dirty already (on a
// tmpfs, so that no time changes), while the second pass waits on the pipe
// or FIFO of its output: each converter's digest of its reads sees it.
TEST_P(faults, twogroupsswappedwithinonereadareseen)
{
	mounted fs;
	if (!tmpfs(fs, "size=256m"))
		GTEST_SKIP() << "cannot mount a tmpfs here (needs root): a write back would change the times";
	scratch t(fs.s.dir);
	const bytes in = c.input(1 << 20);
	ASSERT_TRUE(writefile(t.path(c.inname), in));
	// Reads of 256 Ki samples from the samples' start; groups 5 and 9 of
	// the third.
	const std::size_t start = in.size() - std::size_t(c.width) * (1 << 20);
	const std::size_t read = start + 2 * std::size_t(c.width) * 256 * 1024, a = read + 5 * 1024, b = read + 9 * 1024;
	ASSERT_NE(in.substr(a, 1024), in.substr(b, 1024));
	int fd = open(t.path(c.inname).c_str(), O_RDWR | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	auto map = static_cast<char *>(mmap(nullptr, in.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
	ASSERT_NE(map, MAP_FAILED);
	for (std::size_t at = 0; at < in.size(); at += 4096)
		map[at] = in[at];
	struct stat before, after;
	ASSERT_EQ(fstat(fd, &before), 0);
	// brisomet's standard output is a pipe; quarlend's output, which must
	// be a .wav name, a FIFO.
	int p[2] = {-1, -1};
	std::string out = c.anyoutputname ? "-" : c.outname;
	if (c.anyoutputname)
		ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
	else
		ASSERT_EQ(mkfifo(t.path(out).c_str(), 0600), 0);
	runoptions options;
	options.stdoutfd = p[1];
	pid_t pid = startprogram(c.program, {c.inname, out}, t.dir, options);
	if (p[1] >= 0)
		close(p[1]);
	else
		p[0] = open(t.path(out).c_str(), O_RDONLY | O_CLOEXEC);
	ASSERT_GE(p[0], 0);
	// Output waiting in the pipe: the second pass has begun, its first read
	// converted and written.
	int waiting = 0;
	for (int i = 0; i < 600000 && waiting == 0 && !ended(pid); i++)
		if (ioctl(p[0], FIONREAD, &waiting) != 0 || waiting == 0)
			usleep(100);
	bytes swap = in.substr(a, 1024);
	std::memcpy(map + a, map + b, 1024);
	std::memcpy(map + b, swap.data(), 1024);
	ASSERT_EQ(fstat(fd, &after), 0);
	drain(p[0]);
	runresult r = finishprogram(pid, t.dir);
	munmap(map, in.size());
	close(fd);
	ASSERT_GT(waiting, 0) << "no output came before the program ended";
	ASSERT_TRUE(after.st_mtim.tv_sec == before.st_mtim.tv_sec && after.st_mtim.tv_nsec == before.st_mtim.tv_nsec &&
	            after.st_ctim.tv_sec == before.st_ctim.tv_sec && after.st_ctim.tv_nsec == before.st_ctim.tv_nsec)
	    << "the mapped write changed the input's times: not the fault meant";
	const std::string changed = "Input File Changed!!\n", why = c.name + ": " + c.inname +
	                                                                  ": its second reading found other bytes than the first\n";
	EXPECT_EQ(r.status, 1);
	if (c.anyoutputname) {
		EXPECT_EQ(r.err, changed + why + "File Problems\n");
	} else {
		EXPECT_EQ(r.out, changed + "File Problems\n");
		EXPECT_EQ(r.err, why);
	}
}

// ---- Shorten's version suffixes ----

// "pcm,embedded-shorten-" with any version after it is the same stream.
TEST(limits, shortenversionsuffixesconvert)
{
	scratch s;
	std::vector<std::int32_t> samples;
	for (int i = 0; i < 3000; i++)
		samples.push_back(std::int32_t(9000 * std::sin(i * 0.05)) + (i % 7) * 11);
	const bytes stream = shortenstream(samples, {.maxorder = 2, .codes = {fndiff1, fnqlpc, fndiff2}, .order = 2});
	std::vector<float> divided;
	double peak = 0;
	for (std::int32_t v : samples)
		peak = std::max(peak, std::abs(double(v)));
	for (std::int32_t v : samples)
		divided.push_back(float(double(v) / peak));
	for (const char *version : {"v1.00", "v2.00", "v3.00", "v1.09", "v2", ""}) {
		std::string coding = std::string("pcm,embedded-shorten-") + version;
		SCOPED_TRACE(coding);
		ASSERT_TRUE(writefile(s.path("in.wav"), shortensphere(stream, coding, 1, 2, -1)));
		runresult r = runprogram(BRISOMET, {"in.wav", "out.flt"}, s.dir);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, "");
		EXPECT_TRUE(readfile(s.path("out.flt")) == floatbytes(divided)) << "not the stream's samples";
	}
}

// DIFF0 and QLPC blocks after the first predict from the running mean of
// the blocks before, which at a nonzero bit shift is kept shifted up (from
// version 2 on) and taken down by the shift: a stream of speech-like
// samples on a large offset, its low bits zero, in many blocks of each, as
// the encoder wrote it and, where ffmpeg is installed, as ffmpeg decodes it.
TEST(limits, shortenrunningmeansatabitshift)
{
	struct row {
		std::string what;
		shortenparams p;
	};
	const std::vector<row> rows = {
	    {"bit shift 2, nmean 4", {.maxorder = 2, .bitshift = 2, .codes = {fndiff0, fnqlpc}, .order = 2}},
	    {"bit shift 5, nmean 2, stereo",
	     {.channels = 2, .means = 2, .maxorder = 3, .bitshift = 5, .codes = {fnqlpc, fndiff0}, .order = 3}},
	    {"bit shift 3, version 1",
	     {.version = 1, .maxorder = 1, .bitshift = 3, .codes = {fndiff0, fnqlpc}, .order = 1}},
	};
	bool ffmpeg = installed("ffmpeg");
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		scratch s;
		const std::size_t frames = 256 * 9 + 17;
		std::vector<std::int32_t> samples;
		for (std::size_t i = 0; i < frames * r.p.channels; i++) {
			auto v = std::int32_t(12000 + 9000 * std::sin(double(i) * 0.031) + 2500 * std::sin(double(i) * 0.47));
			samples.push_back(v & ~((1 << r.p.bitshift) - 1));
		}
		bytes file = shortensphere(shortenstream(samples, r.p), "pcm,embedded-shorten-v2.00", r.p.channels, 2,
		                           long(frames));
		ASSERT_TRUE(writefile(s.path("in.wav"), file));
		if (ffmpeg) {
			std::string decoded = capture(s.dir, "ffmpeg -v error -f nistsphere -i in.wav -f s16le - 2>/dev/null");
			std::vector<std::int16_t> given(samples.begin(), samples.end());
			EXPECT_TRUE(decoded == samplebytes(given)) << "ffmpeg: " << firstdifference(samplebytes(given), decoded);
		}
		runresult run = runprogram(BRISOMET, {"in.wav", "out.flt"}, s.dir);
		EXPECT_EQ(run.status, 1);
		EXPECT_EQ(run.out, "");
		EXPECT_EQ(run.err, "");
		std::vector<double> values(samples.begin(), samples.end());
		bytes want = dividedbypeak(values, false);
		bytes got = readfile(s.path("out.flt")).value_or("");
		EXPECT_TRUE(got == want) << firstdifference(want, got);
	}
}

} // namespace

INSTANTIATE_TEST_SUITE_P(both, faults, testing::ValuesIn(converters), convertername);
