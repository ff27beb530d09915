/*
 * Exercises writing output to a path. Regular files go through a temporary in the destination
 * folder that commit() puts in place, while FIFOs, character devices, descriptor paths and
 * standard output are written directly, and directories and sockets are refused. Without a commit
 * the old file stays and the temporary goes, so many checks look both at the destination's content
 * and at what else is left in the folder. Tests that change process-wide state, such as standard
 * output or the umask, put it back before checking results or do the work in a forked child.
 */
#include "quorvant/platform/output_file.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using quorvant::platform::OutputFile;
using quorvant::platform::RefusedOutput;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// `out` is destroyed before this returns or throws, so a FIFO reader sees end of file and a failed
// write has already dropped its temporary when the caller handles the exception.
void write_through(const fs::path& p, const std::string& text) {
  OutputFile out(p);
  out.write(text);
  (void)out.commit();
}

// Names in `dir` other than `keep`.
std::vector<std::string> leftovers(const fs::path& dir, const std::string& keep) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename() != keep) names.push_back(e.path().filename().string());
  }
  return names;
}

class OutputFileTest : public quorvant::testing::ScratchTest {};

TEST_F(OutputFileTest, FifoIsWrittenInPlace) {
  const fs::path fifo = dir() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for writing normally waits for a reader, so the reader needs its own thread;
  // std::launch::async rules out deferring it until get().
  auto reader = std::async(std::launch::async, [&] { return slurp(fifo); });
  write_through(fifo, "a,b\r\n");
  EXPECT_EQ(reader.get(), "a,b\r\n");  // the reader got the bytes
  EXPECT_TRUE(fs::is_fifo(fifo));       // and the FIFO is still one
  EXPECT_TRUE(leftovers(dir(), "pipe").empty());
}

TEST_F(OutputFileTest, CharacterDeviceIsWrittenInPlace) {
  write_through("/dev/null", "nothing");
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  struct stat st {};
  ASSERT_EQ(::stat("/dev/null", &st), 0);
  // A temporary renamed over the device would show here as a changed mode.
  EXPECT_EQ(st.st_mode & 0777, 0666);
}

// A descriptor named by path is written as it is: an appending one appends.
TEST_F(OutputFileTest, DescriptorPathsWriteToTheDescriptor) {
  const fs::path log = dir() / "app.log";
  write_file(log, "earlier\n");
  const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  const std::string n = std::to_string(fd);
  for (const std::string& name : {"/dev/fd/" + n, "/proc/self/fd/" + n}) {
    OutputFile out(name);
    out.write(name + "\n");
    // The result is the name as given, not the log file behind the descriptor.
    EXPECT_EQ(out.commit(), fs::path(name));
  }
  ::close(fd);
  EXPECT_EQ(slurp(log), "earlier\n/dev/fd/" + n + "\n/proc/self/fd/" + n + "\n");
  EXPECT_THROW(OutputFile{"/dev/fd/" + n}, fs::filesystem_error);  // closed now
}

TEST_F(OutputFileTest, DashAndDevStdoutAreStandardOutput) {
  const fs::path log = dir() / "stdout.log";
  write_file(log, "kept\n");
  // Standard output is redirected only around the two writes. The log is checked after the saved
  // descriptor is back, so that gtest's own report of a failure does not land in it.
  const int saved = ::dup(STDOUT_FILENO);
  const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  ::dup2(fd, STDOUT_FILENO);
  ::close(fd);
  write_through("-", "dash\n");
  write_through("/dev/stdout", "stdout\n");
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  EXPECT_EQ(slurp(log), "kept\ndash\nstdout\n");
}

TEST_F(OutputFileTest, DirectoriesAndOtherKindsAreRefused) {
  fs::create_directories(dir() / "folder");
  const fs::path sock = dir() / "sock";
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // `addr` is zeroed and the copy stops one byte short, so sun_path stays terminated.
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  fs::create_directory_symlink(dir() / "folder", dir() / "to-folder");
  for (const fs::path& p : {dir() / "folder", dir() / "sock", dir() / "to-folder"}) {
    // The check refuses the same paths as the constructor does, without opening an output; a name
    // that does not exist yet passes, as the last line shows.
    EXPECT_THROW(quorvant::platform::check_output_path(p), RefusedOutput) << p;
    EXPECT_THROW(OutputFile{p}, RefusedOutput) << p;
  }
  ::close(s);
  EXPECT_TRUE(fs::is_directory(dir() / "folder"));
  EXPECT_TRUE(fs::is_socket(sock));
  EXPECT_NO_THROW(quorvant::platform::check_output_path(dir() / "new.csv"));
}

TEST_F(OutputFileTest, NewFilesAndFoldersFollowTheUmask) {
  // The umask clears bits from 0644 and 0755: with 027, 0644 becomes 0640 and 0755 becomes 0750.
  struct Case {
    mode_t umask;
    fs::perms file;
    fs::perms folder;
  };
  using P = fs::perms;
  const Case cases[] = {
      {022, P(0644), P(0755)},
      {027, P(0640), P(0750)},
      {0, P(0644), P(0755)},  // never wider than 0644 / 0755
  };
  for (const auto& c : cases) {
    // The umask belongs to the whole process, so it is restored right after the write.
    const mode_t old = ::umask(c.umask);
    // to_string prints decimal, so 022 gives the folder "u18". Each case needs folders of its own,
    // because the modes under test are those given at creation.
    const fs::path folder = dir() / ("u" + std::to_string(c.umask));
    write_through(folder / "sub" / "out.csv", "x");
    ::umask(old);
    EXPECT_EQ(fs::status(folder / "sub" / "out.csv").permissions(), c.file) << c.umask;
    EXPECT_EQ(fs::status(folder / "sub").permissions(), c.folder) << c.umask;
    EXPECT_EQ(fs::status(folder).permissions(), c.folder) << c.umask;
  }
}

TEST_F(OutputFileTest, SymlinkToRegularFileReplacesItsTarget) {
  write_file(dir() / "real.csv", "old");
  fs::permissions(dir() / "real.csv", fs::perms(0600));
  // The target is relative, so it has to be resolved against the link's folder, not the working
  // directory.
  fs::create_symlink("real.csv", dir() / "link.csv");
  OutputFile out(dir() / "link.csv");
  out.write("new");
  EXPECT_EQ(out.commit(), dir() / "real.csv");
  EXPECT_TRUE(fs::is_symlink(dir() / "link.csv"));
  EXPECT_EQ(slurp(dir() / "real.csv"), "new");
  // 0600 is not what a new file gets under a usual umask, so this shows that the replaced file's
  // mode is carried over.
  EXPECT_EQ(fs::status(dir() / "real.csv").permissions(), fs::perms(0600));
}

TEST_F(OutputFileTest, AbandonedWritesLeaveTheOldFile) {
  write_file(dir() / "out.json", "old");
  {
    OutputFile out(dir() / "out.json");
    out.write(std::string(200000, 'x'));  // past the buffer: bytes reach the temporary
    EXPECT_EQ(leftovers(dir(), "out.json").size(), 1U);
  }
  EXPECT_EQ(slurp(dir() / "out.json"), "old");
  EXPECT_TRUE(leftovers(dir(), "out.json").empty());

  // The signal-handler path: every temporary in progress goes at once.
  OutputFile a(dir() / "out.json");
  OutputFile b(dir() / "other.json");
  // other.json does not exist yet, so both names counted here are temporaries.
  EXPECT_EQ(leftovers(dir(), "out.json").size(), 2U);
  // `a` and `b` are still alive, so their destructors run later, with their temporaries already
  // gone.
  quorvant::platform::abandon_temporaries();
  EXPECT_TRUE(leftovers(dir(), "out.json").empty());
  EXPECT_EQ(slurp(dir() / "out.json"), "old");
}

// A write that fails (past a file-size limit, as on a full disk) reaches the
// caller and leaves the old file and no temporary.
TEST_F(OutputFileTest, AFailedWriteKeepsTheOldFile) {
  write_file(dir() / "out.csv", "old");
  // The ignored signal and the lowered limit would affect every later test in this process, so a
  // child takes them on.
  const pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past 4096 bytes fails with an error instead of killing the
    // child.
    const rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    try {
      // Unwinding destroys the OutputFile before the handler runs, so the temporary is removed
      // even though _exit skips destructors and exit handlers.
      write_through(dir() / "out.csv", std::string(100000, 'x'));
    } catch (const fs::filesystem_error&) {
      ::_exit(3);
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  // 3 means the exception arrived; 0 would mean that the oversized write passed as a success.
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(slurp(dir() / "out.csv"), "old");
  EXPECT_TRUE(leftovers(dir(), "out.csv").empty());
}

// Temporaries of the tool's own pattern whose writer is gone are removed by
// the next write into the folder; anything else stays.
TEST_F(OutputFileTest, StaleTemporariesAreRemovedOnTheNextWrite) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);  // a process id that no longer runs
  const std::string dead = ".quorvant-" + std::to_string(child) + "-12345.tmp";
  // The parent of the test process is still running, so a temporary bearing its id counts as in
  // use.
  const std::string live = ".quorvant-" + std::to_string(::getppid()) + "-12345.tmp";
  // This form carries a single number and no separate process id, so age decides: the one set back
  // two hours goes, the one just written stays.
  const std::string old_style = ".quorvant-987654.tmp";
  const std::string recent_old_style = ".quorvant-555.tmp";
  const std::string foreign = ".quorvant-notes.tmp";
  for (const auto& n : {dead, live, old_style, recent_old_style, foreign}) write_file(dir() / n, "partial");
  const auto hours_ago = fs::file_time_type::clock::now() - std::chrono::hours(2);
  fs::last_write_time(dir() / old_style, hours_ago);
  write_through(dir() / "out.csv", "x");
  EXPECT_FALSE(fs::exists(dir() / dead));
  EXPECT_FALSE(fs::exists(dir() / old_style));
  EXPECT_TRUE(fs::exists(dir() / live));
  EXPECT_TRUE(fs::exists(dir() / recent_old_style));
  EXPECT_TRUE(fs::exists(dir() / foreign));
}

TEST_F(OutputFileTest, ReplacesAFileInsideAnOpenFolderWithoutFollowingLinks) {
  write_file(dir() / "outside", "secret");
  fs::create_directories(dir() / "box");
  fs::create_symlink(dir() / "outside", dir() / "box" / "index.json");
  const int box = ::open((dir() / "box").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(box, 0);
  {
    // Given a folder descriptor and a name, the link itself is replaced, whereas the path form
    // tested above follows a link and replaces its target.
    OutputFile out(box, "index.json");
    out.write("{}");
    (void)out.commit();
  }
  ::close(box);
  EXPECT_EQ(slurp(dir() / "outside"), "secret");
  EXPECT_FALSE(fs::is_symlink(dir() / "box" / "index.json"));
  EXPECT_EQ(slurp(dir() / "box" / "index.json"), "{}");
}

}  // namespace
