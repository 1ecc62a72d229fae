// A stand-in for the open tool: records how it was started, then ends as
// told. Writes to $KESTROVA_RECORD_FILE, NUL after each item:
//   each argument after argv[0], then "--fds", the open descriptors, then
//   "--stdin" and "--stdout" with what those descriptors point at.
// $KESTROVA_RECORD_EXIT: "N" exits with N, "signal:N" raises signal N.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string target_of(const char* link) {
  char buf[4096];
  ssize_t n = readlink(link, buf, sizeof buf - 1);
  return n < 0 ? std::string("?") : std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

int main(int argc, char** argv) {
  const char* out_path = std::getenv("KESTROVA_RECORD_FILE");
  if (!out_path) return 99;
  std::string record;
  for (int i = 1; i < argc; ++i) record.append(argv[i]).push_back('\0');

  record.append("--fds").push_back('\0');
  if (DIR* dir = opendir("/proc/self/fd")) {
    int own = dirfd(dir);
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
      record.append(e->d_name).push_back('\0');
    }
    closedir(dir);
  }
  record.append("--stdin").push_back('\0');
  record.append(target_of("/proc/self/fd/0")).push_back('\0');
  record.append("--stdout").push_back('\0');
  record.append(target_of("/proc/self/fd/1")).push_back('\0');

  if (FILE* f = std::fopen(out_path, "wb")) {
    std::fwrite(record.data(), 1, record.size(), f);
    std::fclose(f);
  }
  const char* how = std::getenv("KESTROVA_RECORD_EXIT");
  if (how && std::strncmp(how, "signal:", 7) == 0) {
    int sig = std::atoi(how + 7);
    signal(sig, SIG_DFL);
    raise(sig);
  }
  return how ? std::atoi(how) : 0;
}
