#pragma once
// The one way the simulated machine's processes read and write the files they
// share in the sim root (registry, device database, call log, time slept,
// locks and kernel objects):
// each is opened only as the regular file it should be, never through a link
// and never waiting on a pipe, so whatever else stands at its name is passed
// over rather than written through or waited on.
#include <sys/stat.h>

#include <string>

// The whole text of the regular file at path, and when asked what fstat says
// of the very file read. False when no regular file stands there (nothing, a
// link, a pipe, a folder, a device) or it cannot be read.
bool readStateFile(const std::string& path, std::string& text, struct stat* info = nullptr);

// Puts text in the file's place: written to a temporary created exclusively
// under a name of this process's own beside it, then renamed over the name,
// which replaces whatever stood there without touching what a link named.
// False with errno set and no temporary left when any step failed; a file
// size limit fails the write as a full disk does.
bool replaceStateFile(const std::string& path, const std::string& text);

// Appends text in one write (lines of several processes stay whole), making
// the file when absent. False when no regular file could be had at the name.
bool appendStateFile(const std::string& path, const std::string& text);

// An exclusive flock on the lock file at path, made when absent. Throws
// SimRefusal, naming the lock and why, when neither a regular file nor a pipe
// can be had and held there: no change runs unlocked.
int lockStateFile(const std::string& path);
void unlockStateFile(int fd);

// The kernel-object file `name` (a named mutex's, an exclusive hold's) in the
// sim root's "kobj" folder, opened for reading and writing and made when
// absent, never through a link and never waiting: a file or a pipe serves,
// since only its flock matters. Throws SimRefusal naming the file (or the
// folder) and why when neither stands there.
int openKernelObjectFile(const std::string& name);
