// Runs a built tickdump program as a child process: natively, or a Windows
// build under Wine.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace testing_support {

struct ProgramRun {
  int exitStatus = -1;
  std::string out;  // with standard error too, where the two were merged
  std::string err;
  bool timedOut = false;
};

struct RunOptions {
  std::vector<std::string> args;
  std::string stdoutPath;    // empty: captured
  bool mergeErrors = false;  // standard error into the same file as standard output
  bool closeStdout = false;  // the program starts with no standard output (>&-)
  std::string stdinPath = "/dev/null";
  off_t stdinOffset = 0;                  // where standard input stands at the start
  std::optional<std::string> stdinBytes;  // through a pipe, in place of stdinPath
  rlim_t addressSpaceLimit = 0;           // bytes; 0: none
  int timeoutSeconds = 120;               // then the program is killed
  // Called once the program has started, with its process and the file its
  // standard output goes to, before the wait for its end: a writer beside it.
  std::function<void(pid_t, const std::string&)> whileRunning;
  // The locale the program sees, none of it inherited: tickcat's encoding
  // follows it, so runs that compare bytes depend on it.
  std::vector<std::string> locale = {"LC_ALL=C"};
};

struct ProgramUnderTest {
  std::string program;    // the executable
  std::string drive;      // directory the program reads as drive C
  std::string wine;       // Wine loader, empty for a native program
  std::string shownPath;  // the tick file's path as the program names it

  bool isWindows() const { return !wine.empty(); }
  std::string lineEnd() const { return isWindows() ? "\r\n" : "\n"; }
  std::filesystem::path tickFile() const {
    return std::filesystem::path(drive) / "velk/data/sh/TEMP/600634.L2D";
  }

  static ProgramUnderTest make(std::string program, std::string drive, std::string wine) {
    ProgramUnderTest p{std::move(program), std::move(drive), std::move(wine), ""};
    p.shownPath = p.isWindows() ? "C:\\velk\\data\\sh\\TEMP\\600634.L2D" : p.tickFile().string();
    return p;
  }

  bool configured() const { return !program.empty() && !drive.empty(); }

  void writeTickFile(const std::vector<unsigned char>& bytes) const {
    std::filesystem::create_directories(tickFile().parent_path());
    std::filesystem::remove_all(tickFile());
    std::ofstream file(tickFile(), std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    if (!file) throw std::runtime_error("cannot write " + tickFile().string());
  }

  void removeTickFile() const { std::filesystem::remove_all(tickFile()); }

  // Runs the program with TZ set to `zone`; its standard output goes to
  // `stdoutPath` when one is given, else it is captured.
  ProgramRun run(const std::string& zone, const std::vector<std::string>& args = {},
                 const std::string& stdoutPath = "") const {
    RunOptions options;
    options.args = args;
    options.stdoutPath = stdoutPath;
    return run(zone, options);
  }

  ProgramRun run(const std::string& zone, const RunOptions& options) const {
    const std::filesystem::path scratch =
        std::filesystem::temp_directory_path() / ("tickdump-run-" + std::to_string(::getpid()));
    std::filesystem::create_directories(scratch);
    const std::string outPath =
        options.stdoutPath.empty() ? (scratch / "out").string() : options.stdoutPath;
    const std::string errPath = (scratch / "err").string();

    std::vector<std::string> argv;
    if (isWindows()) argv.push_back(wine);
    argv.push_back(program);
    argv.insert(argv.end(), options.args.begin(), options.args.end());
    std::vector<char*> argvPointers;
    for (auto& a : argv) argvPointers.push_back(a.data());
    argvPointers.push_back(nullptr);

    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      const bool locale = entry.rfind("LC_", 0) == 0 || entry.rfind("LANG=", 0) == 0;
      if (entry.rfind("TZ=", 0) != 0 && entry.rfind("WINE", 0) != 0 && !locale) {
        env.push_back(entry);
      }
    }
    env.push_back("TZ=" + zone);
    env.insert(env.end(), options.locale.begin(), options.locale.end());
    if (isWindows()) {
      // The prefix is the folder that holds drive_c.
      env.push_back("WINEPREFIX=" + std::filesystem::path(drive).parent_path().string());
      env.push_back("WINEDEBUG=-all");
      env.push_back("WINEDLLOVERRIDES=mscoree,mshtml=");
    }
    std::vector<char*> envPointers;
    for (auto& e : env) envPointers.push_back(e.data());
    envPointers.push_back(nullptr);

    int input[2] = {-1, -1};
    if (options.stdinBytes && ::pipe(input) != 0) throw std::runtime_error("no pipe");
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("cannot fork");
    if (pid == 0) {
      // The child: only calls that are safe after fork, then the program.
      const int in = options.stdinBytes ? input[0] : ::open(options.stdinPath.c_str(), O_RDONLY);
      const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err =
          options.mergeErrors ? out : ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (in < 0 || out < 0 || err < 0) ::_exit(126);
      if (options.stdinOffset != 0 && ::lseek(in, options.stdinOffset, SEEK_SET) < 0) ::_exit(126);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      if (options.stdinBytes) ::close(input[1]);
      if (options.closeStdout) ::close(1);
      ::signal(SIGPIPE, SIG_DFL);
      if (options.addressSpaceLimit != 0) {
        const rlimit limit{options.addressSpaceLimit, options.addressSpaceLimit};
        if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(126);
      }
      ::execve(argv[0].c_str(), argvPointers.data(), envPointers.data());
      ::_exit(127);
    }
    if (options.stdinBytes) {
      ::close(input[0]);
      ::signal(SIGPIPE, SIG_IGN);  // the program may stop reading early
      const std::string& bytes = *options.stdinBytes;
      for (std::size_t at = 0; at < bytes.size();) {
        const ssize_t wrote = ::write(input[1], bytes.data() + at, bytes.size() - at);
        if (wrote <= 0) break;
        at += static_cast<std::size_t>(wrote);
      }
      ::close(input[1]);
    }

    if (options.whileRunning) options.whileRunning(pid, outPath);
    ProgramRun result;
    int status = 0;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        result.timedOut = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (options.stdoutPath.empty()) result.out = slurp(outPath);
    if (!options.mergeErrors) result.err = slurp(errPath);
    std::filesystem::remove_all(scratch);
    return result;
  }

  static std::string slurp(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  }
};

}  // namespace testing_support
