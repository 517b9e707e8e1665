// Running the device's zip inside the sandbox and reading its archives back
// with Debian's unzip and Python's zipfile.
#ifndef VELDTEST_ZIP_HELPERS_H_
#define VELDTEST_ZIP_HELPERS_H_

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace ziptest {

std::string Zip();  // the device's zip of this build tree

// Runs the zip in `cwd` with `args`; `environment` holds NAME=VALUE words
// added to its environment. Returns the exit status; standard output and
// error together in *output when given.
int RunZip(const std::vector<std::string>& args, const std::string& cwd,
           std::string* output = nullptr, const std::vector<std::string>& environment = {});

// Starts the zip in `cwd` without waiting; `inChild` runs in the new
// process just before the exec (to drop privileges, set limits or the
// environment); standard output and error go to `outputFd` when it is not
// negative. Returns the process id.
pid_t SpawnZip(const std::vector<std::string>& args, const std::string& cwd,
               const std::function<void()>& inChild = {}, int outputFd = -1);
// Waits for `pid`: its exit status, or -1 when it did not exit normally.
int WaitExit(pid_t pid);

// Sets zip_threads in the system settings (0: removes the settings file).
void SetZipThreads(int threads);

// `size` bytes of any value, the same for the same `seed`: a file that
// does not compress.
std::string RandomBytes(size_t size, unsigned seed);

std::vector<std::string> Lines(const std::string& text);
// Names in `dir`, dot files included (ls -A).
std::vector<std::string> Listing(const std::string& dir);
// Entry names of an archive, sorted (unzip -Z1).
std::vector<std::string> Entries(const std::string& archive);
// The unzip -Z line of one entry ("-rw-r----- 3.0 unx 20000 tx defX ... name").
std::string Details(const std::string& archive, const std::string& entry);
std::string Content(const std::string& archive, const std::string& entry);
// unzip -t finds no error.
bool UnzipTestPasses(const std::string& archive);
// Python's zipfile reads every entry back and finds each equal to the file
// (or link target) below `root` with the same name and modification time;
// "" or what differs.
std::string PythonMismatch(const std::string& archive, const std::string& root);

}  // namespace ziptest

#endif  // VELDTEST_ZIP_HELPERS_H_
