// SPDX-License-Identifier: Apache-2.0
// Speed and memory of the listing decoder.
//
// Speed: a listing of 100,000 applications in the shape of the published ResourceManager answer
// (about 135 MB), fed in 16 KiB pieces as a transfer hands them on. Target: at least 200 MB/s.
// The machine may be shared, so the rate is given by wall time and by the thread's CPU time.
//
// Memory: for each listing shape, a hostile one included, the decoder's peak memory divided by
// the body's size. Target: under 2 for every shape. Each shape runs in a child process of its own
// and its body is made on the fly in pieces, never held whole, as the tool never holds the body.
// Peak memory is measured twice:
//   - heap: the most bytes live at once at the malloc interface while decoding, above what was
//     live before, counted by this program's own malloc, free, calloc and realloc, which count
//     each block's usable size and hand on to glibc's. operator new, std::string and the
//     listing's realloc-grown buffer all go through them.
//   - RSS: the growth of the child's resident set at its peak (VmHWM, reset through
//     /proc/self/clear_refs before decoding) over its resident set before decoding. It also sees
//     what the heap count cannot: a realloc that copies holds both blocks for a moment.
#include <malloc.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "rm/chunk_source.h"
#include "rm/json_reader.h"
#include "rm/listing_decoder.h"
#include "rm/piece_source.h"

// The counting allocator. glibc lets a program replace malloc, free, calloc and realloc; its own
// entry points stay reachable under their __libc_ names.
extern "C" {
void* __libc_malloc(std::size_t size);
void __libc_free(void* p);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

std::size_t gLive = 0;
std::size_t gPeak = 0;

void* counted(void* p) {
  if (p != nullptr) {
    gLive += malloc_usable_size(p);
    if (gLive > gPeak) gPeak = gLive;
  }
  return p;
}

void uncount(void* p) {
  if (p != nullptr) gLive -= malloc_usable_size(p);
}

}  // namespace

extern "C" {
void* malloc(std::size_t size) { return counted(__libc_malloc(size)); }
void free(void* p) {
  uncount(p);
  __libc_free(p);
}
void* calloc(std::size_t count, std::size_t size) { return counted(__libc_calloc(count, size)); }
void* realloc(void* p, std::size_t size) {
  const std::size_t before = p != nullptr ? malloc_usable_size(p) : 0;
  void* grown = __libc_realloc(p, size);
  if (grown == nullptr) return nullptr;
  gLive -= before;
  return counted(grown);
}
void* memalign(std::size_t alignment, std::size_t size) {
  return counted(__libc_memalign(alignment, size));
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
  return counted(__libc_memalign(alignment, size));
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  void* p = counted(__libc_memalign(alignment, size));
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
}

namespace {

constexpr int kApplications = 100000;

// Pieces of the size a transfer's write callback receives.
constexpr std::size_t kPieceSize = 16 * 1024;

// One application object as the ResourceManager writes it, some thirty members besides "id".
std::string application(int n) {
  char id[64];
  std::snprintf(id, sizeof id, "application_1476912658570_%06d", n);
  std::string a = id;
  return R"(
      {
        "id": ")" +
         a + R"(",
        "user": "user2",
        "name": "word count",
        "queue": "default",
        "state": "FINISHED",
        "finalStatus": "SUCCEEDED",
        "progress": 100,
        "trackingUI": "History",
        "trackingUrl": "http://host.domain.com:8088/cluster/app/)" +
         a + R"(",
        "diagnostics": "...",
        "clusterId": 1476912658570,
        "applicationType": "MAPREDUCE",
        "applicationTags": "",
        "priority": -1,
        "startedTime": 1476913457320,
        "finishedTime": 1476913761898,
        "elapsedTime": 304578,
        "amContainerLogs": "http://host.domain.com:8042/node/containerlogs/container_1476912658570_0002_02_000001/user2",
        "amHostHttpAddress": "host.domain.com:8042",
        "allocatedMB": 0,
        "allocatedVCores": 0,
        "runningContainers": 0,
        "memorySeconds": 206464,
        "vcoreSeconds": 201,
        "queueUsagePercentage": 0,
        "clusterUsagePercentage": 0,
        "preemptedResourceMB": 0,
        "preemptedResourceVCores": 0,
        "numNonAMContainerPreempted": 0,
        "numAMContainerPreempted": 0,
        "logAggregationStatus": "DISABLED",
        "unmanagedApplication": false,
        "appNodeLabelExpression": "",
        "amNodeLabelExpression": ""
      })";
}

// A body made of parts, on the fly: the part function appends the next part to `out` and is
// false once there is none. Parts are small; a shape of 100 MB is made of many.
using NextPart = std::function<bool(std::string& out)>;

class GeneratedBody : public ChunkSource {
 public:
  explicit GeneratedBody(NextPart part) : part_(std::move(part)) { piece_.reserve(2 * kPieceSize); }

  Result<std::string_view> next() override {
    piece_.clear();
    while (!ended_ && piece_.size() < kPieceSize) ended_ = !part_(piece_);
    size_ += piece_.size();
    return std::string_view(piece_);
  }

  std::uint64_t size() const { return size_; }

 private:
  NextPart part_;
  std::string piece_;
  bool ended_ = false;
  std::uint64_t size_ = 0;
};

// A text `count` times over.
struct Segment {
  std::string text;
  std::uint64_t count = 1;
};

NextPart segments(std::vector<Segment> list) {
  std::size_t at = 0;
  std::uint64_t done = 0;
  return [=](std::string& out) mutable {
    while (at < list.size() && done == list[at].count) {
      ++at;
      done = 0;
    }
    if (at == list.size()) return false;
    out += list[at].text;
    ++done;
    return true;
  };
}

NextPart realListing() {
  int next = -1;
  return [next](std::string& out) mutable {
    if (next == -1) {
      out += "{\n  \"apps\":\n  {\n    \"app\":\n    [";
    } else if (next < kApplications) {
      if (next > 0) out += ',';
      out += application(next);
    } else if (next == kApplications) {
      out += "\n    ]\n  }\n}\n";
    } else {
      return false;
    }
    ++next;
    return true;
  };
}

struct Shape {
  const char* name;
  std::function<NextPart()> make;
  const char* note;
};

constexpr std::uint64_t kTenMillion = 10000000;
constexpr std::uint64_t kDepth = 1000000;
// 100 MB, made of 4 KiB runs.
constexpr std::uint64_t kRun = 4096;
constexpr std::uint64_t kRuns = 100000000 / kRun;

const std::string kApps = R"({"apps":{"app":[)";
const std::string kAppsEnd = "]}}";

const Shape kShapes[] = {
    {"100,000 applications", realListing, ""},
    {"10,000,000 null elements",
     [] {
       return segments({{kApps}, {"null"}, {",null", kTenMillion - 1}, {kAppsEnd}});
     },
     ""},
    {"10,000,000 {} elements",
     [] {
       return segments({{kApps}, {"{}"}, {",{}", kTenMillion - 1}, {kAppsEnd}});
     },
     ""},
    {"nesting 1,000,000 deep",
     [] {
       return segments(
           {{R"({"x":)"}, {"[", kDepth}, {"]", kDepth}, {R"(,"apps":{"app":[{"id":"a"}]}})"}});
     },
     ""},
    {"100 MB member name",
     [] {
       return segments(
           {{kApps + R"({")"}, {std::string(kRun, 'n'), kRuns}, {R"(":1,"id":"a"}]}})"}});
     },
     ""},
    {"100 MB id",
     [] {
       return segments({{kApps + R"({"id":")"}, {std::string(kRun, 'i'), kRuns}, {R"("}]}})"}});
     },
     ""},
    {"100 MB id of bytes not UTF-8",
     [] {
       return segments({{kApps + R"({"id":")"}, {std::string(kRun, '\xFF'), kRuns}, {R"("}]}})"}});
     },
     "each byte decodes to U+FFFD, 3 bytes: the id alone is 3 x the body"},
};

long statusKiB(const char* field) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long value = -1;
  const std::size_t length = std::strlen(field);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, field, length) == 0 && line[length] == ':') {
      value = std::strtol(line + length + 1, nullptr, 10);
      break;
    }
  }
  std::fclose(f);
  return value;
}

bool resetPeakRss() {
  std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (f == nullptr) return false;
  bool ok = std::fputs("5", f) >= 0;
  return std::fclose(f) == 0 && ok;
}

// In a child of its own, so that each shape's peak is its own.
bool measureShape(const Shape& shape) {
  std::fflush(stdout);
  pid_t child = fork();
  if (child < 0) {
    std::perror("fork");
    return false;
  }
  if (child == 0) {
    GeneratedBody body(shape.make());
    const bool reset = resetPeakRss();
    const long rssBefore = statusKiB("VmRSS");
    const std::size_t liveBefore = gLive;
    gPeak = gLive;
    auto apps = decodeApplications(body);
    const double heap = static_cast<double>(gPeak - liveBefore);
    const double rss = static_cast<double>(statusKiB("VmHWM") - rssBefore) * 1024;
    if (!apps) {
      std::printf("%-30s decoding failed: %s\n", shape.name, apps.error().message().c_str());
      std::fflush(stdout);
      _exit(1);
    }
    const double size = static_cast<double>(body.size());
    std::printf("%-30s %7.1f MB %10zu %8.1f MB %5.2f x %8.1f MB %5.2f x%s\n", shape.name,
                size / 1e6, apps->size(), heap / 1e6, heap / size, rss / 1e6, rss / size,
                reset ? "" : " (peak RSS not reset)");
    if (*shape.note != '\0') std::printf("%-30s   (%s)\n", "", shape.note);
    std::fflush(stdout);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string listing() {
  std::string body;
  body.reserve(static_cast<std::size_t>(kApplications) * 1400);
  NextPart part = realListing();
  while (part(body)) {
  }
  return body;
}

double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Timing {
  double wall;
  double cpu;
};

template <class F>
Timing timed(F run) {
  auto start = std::chrono::steady_clock::now();
  const double cpuStart = cpuSeconds();
  run();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
          cpuSeconds() - cpuStart};
}

}  // namespace

int main() {
  const std::string body = listing();
  const double mb = static_cast<double>(body.size()) / 1e6;

  Result<Applications> apps = Applications();
  const Timing decode = timed([&] {
    PieceSource source(body, kPieceSize);
    apps = decodeApplications(source);
  });
  if (!apps || apps->size() != static_cast<std::size_t>(kApplications)) {
    std::fprintf(stderr, "decoding failed: %s\n",
                 apps ? "wrong number of applications" : apps.error().message().c_str());
    return 1;
  }
  // The JSON reader alone, skipping the whole body: the ceiling for the decoder's speed.
  Status read;
  const Timing skip = timed([&] {
    PieceSource source(body, kPieceSize);
    JsonReader reader(source);
    read = reader.skipValue();
    if (read) read = reader.finish();
  });
  if (!read) {
    std::fprintf(stderr, "reading failed: %s\n", read.error().message().c_str());
    return 1;
  }

  std::printf("Speed: %.1f MB, %d applications, in %zu-byte pieces (target >= 200 MB/s)\n", mb,
              kApplications, kPieceSize);
  std::printf("  decode:                  %5.0f MB/s wall, %5.0f MB/s CPU\n", mb / decode.wall,
              mb / decode.cpu);
  std::printf("  JSON reader alone, skip: %5.0f MB/s wall, %5.0f MB/s CPU (the ceiling)\n",
              mb / skip.wall, mb / skip.cpu);

  std::printf("\nMemory: peak while decoding / body size (target < 2 x)\n");
  std::printf("%-30s %10s %10s %19s %19s\n", "shape", "body", "entries", "heap peak", "RSS peak");
  bool ok = true;
  for (const Shape& shape : kShapes) ok = measureShape(shape) && ok;
  return ok ? 0 : 1;
}
