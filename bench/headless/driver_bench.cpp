// kestrova-headless as a pipelined peer sees it, beside a raw pipe echo of
// the same lines in the same run:
//   BM_PipelinedVersionCalls: 100,000 "plugin:app|version" calls written at
//     once; time until every answer is back, per call, against a child that
//     reads the pipe in blocks and writes each line back with a write of its
//     own (the least an answering peer does). Reports both and the ratio.
//   BM_ReadFile: one read_file of a 20 MB file; time, and the process's peak
//     memory above that of a run answering one small call, against the size.
// Start-up is not timed: the clock starts at the ready line.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kCalls = 100000;

struct Child {
  pid_t pid = -1;
  int in = -1;   // its standard input
  int out = -1;  // its standard output
};

// Reads whole lines from a pipe.
class Lines {
 public:
  explicit Lines(int fd) : fd_(fd) {}
  // The next line, or false at the end.
  bool next(std::string& line) {
    for (std::size_t searched = start_;;) {
      const auto nl = buffer_.find('\n', searched);
      if (nl != std::string::npos) {
        line.assign(buffer_, start_, nl - start_);
        start_ = nl + 1;
        return true;
      }
      buffer_.erase(0, start_);
      start_ = 0;
      searched = buffer_.size();  // a long line is searched once
      char block[1 << 16];
      const ssize_t n = ::read(fd_, block, sizeof block);
      if (n <= 0) return false;
      buffer_.append(block, static_cast<std::size_t>(n));
    }
  }
  // Skips `count` lines; false when the input ends first.
  bool skip(int count) {
    std::string line;
    for (int i = 0; i < count; ++i)
      if (!next(line)) return false;
    return true;
  }

 private:
  int fd_;
  std::string buffer_;
  std::size_t start_ = 0;
};

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) throw std::runtime_error("write to the child failed");
    done += static_cast<std::size_t>(n);
  }
}

Child spawn_headless(const fs::path& root) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = {KESTROVA_HEADLESS_BIN,
                                   "--data-dir",   (root / "data").string(),
                                   "--cache-dir",  (root / "cache").string(),
                                   "--config-dir", (root / "config").string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child child;
  if (posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("cannot start kestrova-headless");
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  child.in = in[1];
  child.out = out[0];
  return child;
}

// The baseline peer: reads in blocks, writes each line back on its own.
Child spawn_echo() {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
  Child child;
  child.pid = ::fork();
  if (child.pid == 0) {
    ::close(in[1]);
    ::close(out[0]);
    const char ready[] = "ready\n";
    (void)!::write(out[1], ready, sizeof ready - 1);
    std::string pending;
    char block[1 << 16];
    for (ssize_t n; (n = ::read(in[0], block, sizeof block)) > 0;) {
      pending.append(block, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
        (void)!::write(out[1], pending.data() + start, nl + 1 - start);
      pending.erase(0, start);
    }
    ::_exit(0);
  }
  ::close(in[0]);
  ::close(out[1]);
  child.in = in[1];
  child.out = out[0];
  return child;
}

// Peak resident memory of a running child, in bytes (its own, from the
// kernel's high-water mark; a spawned child's rusage would count the parent).
long peak_rss(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6)) * 1024L;
  return 0;
}

// Ends the child: it ends once its input does.
void finish(Child& child) {
  if (child.in >= 0) ::close(child.in);
  child.in = -1;
  Lines rest(child.out);
  std::string line;
  while (rest.next(line)) {
  }
  ::close(child.out);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
}

// Writes the lines from a thread (the pipe would fill otherwise) and waits
// for `answers` lines back; seconds from the first write to the last answer.
double pipelined(Child& child, Lines& lines, const std::string& input, int answers) {
  const auto start = Clock::now();
  std::thread writer([&] { write_all(child.in, input); });
  const bool all = lines.skip(answers);
  writer.join();
  if (!all) throw std::runtime_error("the child ended before answering");
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct TempRoot {
  TempRoot() {
    char name[] = "/tmp/kestrova-bench-XXXXXX";
    if (!::mkdtemp(name)) throw std::runtime_error("mkdtemp");
    path = name;
    for (const char* sub : {"data", "cache", "config"}) fs::create_directory(path / sub);
  }
  ~TempRoot() { fs::remove_all(path); }
  fs::path path;
};

std::string version_calls() {
  std::string input;
  for (int i = 0; i < kCalls; ++i)
    input += R"({"id":)" + std::to_string(i) + R"(,"cmd":"plugin:app|version"})" "\n";
  return input;
}

void BM_PipelinedVersionCalls(benchmark::State& state) {
  const std::string input = version_calls();
  double echo_total = 0, driver_total = 0;
  for (auto _ : state) {
    Child echo = spawn_echo();
    Lines echo_lines(echo.out);
    echo_lines.skip(1);
    const double echo_seconds = pipelined(echo, echo_lines, input, kCalls);
    finish(echo);

    TempRoot root;
    Child driver = spawn_headless(root.path);
    Lines driver_lines(driver.out);
    driver_lines.skip(1);  // ready
    const double driver_seconds = pipelined(driver, driver_lines, input, kCalls);
    finish(driver);

    state.SetIterationTime(driver_seconds);
    echo_total += echo_seconds;
    driver_total += driver_seconds;
  }
  const double n = static_cast<double>(state.iterations()) * kCalls;
  state.counters["echo_ns_per_call"] = echo_total / n * 1e9;
  state.counters["driver_ns_per_call"] = driver_total / n * 1e9;
  state.counters["ratio"] = driver_total / echo_total;
}
BENCHMARK(BM_PipelinedVersionCalls)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ReadFile(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  TempRoot root;
  const fs::path folder = root.path / "cache" / "tech.morvane.kestrova" / "citius";
  fs::create_directories(folder);
  const fs::path file = folder / "big.bin";
  {
    std::string bytes(size, '\0');
    std::mt19937 random(7);
    for (auto& b : bytes) b = static_cast<char>(random());
    std::ofstream(file, std::ios::binary) << bytes;
  }
  const std::string call = R"({"id":1,"cmd":"plugin:fs|read_file","args":{"path":")" + file.string() + "\"}}\n";
  long base_rss = 0, peak = 0;
  double raw_total = 0;
  for (auto _ : state) {
    // The same process answering one small call: what it needs anyway.
    Child idle = spawn_headless(root.path);
    Lines idle_lines(idle.out);
    idle_lines.skip(1);
    pipelined(idle, idle_lines, R"({"id":1,"cmd":"plugin:app|version"})" "\n", 1);
    base_rss = peak_rss(idle.pid);
    finish(idle);

    Child driver = spawn_headless(root.path);
    Lines lines(driver.out);
    lines.skip(1);
    const auto start = Clock::now();
    write_all(driver.in, call);
    std::string answer;
    if (!lines.next(answer) || !answer.starts_with(R"({"id":1,"ok":[)")) {
      state.SkipWithError(("read_file failed: " + answer.substr(0, 200)).c_str());
      finish(driver);
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    peak = peak_rss(driver.pid);
    finish(driver);

    // Baseline: reading the file and writing its numbers, by hand.
    const auto raw_start = Clock::now();
    std::ifstream in(file, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string text = "[";
    for (unsigned char b : data) {
      text += std::to_string(b);
      text += ',';
    }
    text.back() = ']';
    benchmark::DoNotOptimize(text.data());
    raw_total += std::chrono::duration<double>(Clock::now() - raw_start).count();
  }
  state.counters["file_MB"] = static_cast<double>(size) / 1e6;
  state.counters["peak_MB"] = static_cast<double>(peak) / 1e6;
  state.counters["idle_peak_MB"] = static_cast<double>(base_rss) / 1e6;
  state.counters["peak_over_idle_per_file_size"] = static_cast<double>(peak - base_rss) / static_cast<double>(size);
  state.counters["raw_ms"] = raw_total / static_cast<double>(state.iterations()) * 1e3;
}
BENCHMARK(BM_ReadFile)->Arg(20'000'000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
