// Runs a built tickdump program as a child process: natively, or a Windows
// build under Wine.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace testing_support {

struct ProgramRun {
  int exitStatus = -1;
  std::string out;
  std::string err;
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
    const std::filesystem::path scratch =
        std::filesystem::temp_directory_path() / ("tickdump-run-" + std::to_string(::getpid()));
    std::filesystem::create_directories(scratch);
    const std::string outPath = stdoutPath.empty() ? (scratch / "out").string() : stdoutPath;
    const std::string errPath = (scratch / "err").string();

    std::vector<std::string> argv;
    if (isWindows()) argv.push_back(wine);
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argvPointers;
    for (auto& a : argv) argvPointers.push_back(a.data());
    argvPointers.push_back(nullptr);

    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      if (entry.rfind("TZ=", 0) != 0 && entry.rfind("WINE", 0) != 0) env.push_back(entry);
    }
    env.push_back("TZ=" + zone);
    if (isWindows()) {
      // The prefix is the folder that holds drive_c.
      env.push_back("WINEPREFIX=" + std::filesystem::path(drive).parent_path().string());
      env.push_back("WINEDEBUG=-all");
      env.push_back("WINEDLLOVERRIDES=mscoree,mshtml=");
    }
    std::vector<char*> envPointers;
    for (auto& e : env) envPointers.push_back(e.data());
    envPointers.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, argvPointers.data(),
                                    envPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot start " + argv[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);

    ProgramRun result;
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (stdoutPath.empty()) result.out = slurp(outPath);
    result.err = slurp(errPath);
    std::filesystem::remove_all(scratch);
    return result;
  }

  static std::string slurp(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  }
};

}  // namespace testing_support
