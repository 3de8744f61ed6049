// A disk that loses power when told: a FUSE file system serving one file,
// `disk`, backed by an image file, for a loop device to stand on. Writing
// anything to `cut` makes every later write to the disk report success and
// store nothing, as a disk whose power is gone would never store what it
// was sent after the cut; writing to `failsyncs` makes every later sync of
// the disk fail with EIO, as a disk that cannot empty its cache. Either
// write returns once the disk behaves so, which is the test's
// acknowledgement. `syncs` reads as the number of syncs of the disk so
// far, each a flush of its cache that a journal commit asks for. Files are
// served with direct I/O, so that every write the loop device makes
// reaches this server at once.
//
//   powercutdisk IMAGE MOUNTPOINT [FUSE options]
//
// A sync of the disk otherwise does nothing: the image file outlives the
// cut, in the page cache, with every write that came before it.
#define FUSE_USE_VERSION 26
#include <fuse.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int image = -1;
std::atomic<bool> cut{false};
std::atomic<bool> failsyncs{false};
std::atomic<long> syncs{0};

enum servedfile { nofile, rootfolder, diskfile, cutfile, failfile, syncsfile };

servedfile which(const char *path)
{
	if (std::strcmp(path, "/") == 0)
		return rootfolder;
	if (std::strcmp(path, "/disk") == 0)
		return diskfile;
	if (std::strcmp(path, "/cut") == 0)
		return cutfile;
	if (std::strcmp(path, "/failsyncs") == 0)
		return failfile;
	if (std::strcmp(path, "/syncs") == 0)
		return syncsfile;
	return nofile;
}

int servegetattr(const char *path, struct stat *st)
{
	std::memset(st, 0, sizeof *st);
	switch (which(path)) {
	case rootfolder:
		st->st_mode = S_IFDIR | 0755;
		st->st_nlink = 2;
		return 0;
	case diskfile: {
		struct stat backing;
		if (fstat(image, &backing) != 0)
			return -errno;
		st->st_mode = S_IFREG | 0600;
		st->st_nlink = 1;
		st->st_size = backing.st_size;
		return 0;
	}
	case cutfile:
	case failfile:
		st->st_mode = S_IFREG | 0200;
		st->st_nlink = 1;
		return 0;
	case syncsfile:
		st->st_mode = S_IFREG | 0400;
		st->st_nlink = 1;
		st->st_size = 32;
		return 0;
	default:
		return -ENOENT;
	}
}

int servereaddir(const char *path, void *buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info *)
{
	if (which(path) != rootfolder)
		return -ENOTDIR;
	for (const char *name : {".", "..", "disk", "cut", "failsyncs", "syncs"})
		fill(buf, name, nullptr, 0);
	return 0;
}

int serveopen(const char *path, struct fuse_file_info *fi)
{
	servedfile f = which(path);
	if (f == nofile || f == rootfolder)
		return -ENOENT;
	if ((f == syncsfile) != ((fi->flags & O_ACCMODE) == O_RDONLY) && f != diskfile)
		return -EACCES;
	fi->direct_io = 1;
	return 0;
}

int serveread(const char *path, char *buf, size_t size, off_t offset, struct fuse_file_info *)
{
	if (which(path) == syncsfile) {
		char count[32];
		int n = std::snprintf(count, sizeof count, "%ld\n", syncs.load());
		if (offset >= n)
			return 0;
		std::size_t give = std::min(size, std::size_t(n - offset));
		std::memcpy(buf, count + offset, give);
		return int(give);
	}
	if (which(path) != diskfile)
		return -EACCES;
	ssize_t got = pread(image, buf, size, offset);
	return got < 0 ? -errno : int(got);
}

int servewrite(const char *path, const char *buf, size_t size, off_t offset, struct fuse_file_info *)
{
	switch (which(path)) {
	case cutfile:
		cut = true;
		return int(size);
	case failfile:
		failsyncs = true;
		return int(size);
	case diskfile:
		break;
	default:
		return -EACCES;
	}
	if (cut)
		return int(size);
	std::size_t done = 0;
	while (done < size) {
		ssize_t put = pwrite(image, buf + done, size - done, offset + off_t(done));
		if (put <= 0)
			return put < 0 ? -errno : -EIO;
		done += std::size_t(put);
	}
	return int(size);
}

int servetruncate(const char *path, off_t)
{
	return which(path) == diskfile ? -EPERM : 0;
}

int servefsync(const char *, int, struct fuse_file_info *)
{
	syncs++;
	return failsyncs ? -EIO : 0;
}

int serveflush(const char *, struct fuse_file_info *)
{
	return 0;
}

} // namespace

int main(int argc, char *argv[])
{
	if (argc < 3) {
		std::fprintf(stderr, "usage: %s IMAGE MOUNTPOINT [FUSE options]\n", argv[0]);
		return 2;
	}
	image = open(argv[1], O_RDWR | O_CLOEXEC);
	if (image < 0) {
		std::perror(argv[1]);
		return 1;
	}
	struct fuse_operations ops = {};
	ops.getattr = servegetattr;
	ops.readdir = servereaddir;
	ops.open = serveopen;
	ops.read = serveread;
	ops.write = servewrite;
	ops.truncate = servetruncate;
	ops.fsync = servefsync;
	ops.flush = serveflush;
	// The image's name is no argument of FUSE's.
	argv[1] = argv[0];
	return fuse_main(argc - 1, argv + 1, &ops, nullptr);
}
