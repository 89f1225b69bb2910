// Decoding speed and memory of the listing decoder on a listing of 100,000 applications in the
// shape of the published ResourceManager answer (about 150 MB), fed in 16 KiB pieces as a
// transfer hands them on. Targets: at least 200 MB/s, peak memory under twice the body's size.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "rm/json_reader.h"
#include "rm/listing_decoder.h"
#include "rm/piece_source.h"

namespace {

constexpr int kApplications = 100000;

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

std::string listing() {
  std::string body = "{\n  \"apps\":\n  {\n    \"app\":\n    [";
  body.reserve(static_cast<std::size_t>(kApplications) * 1600);
  for (int i = 0; i < kApplications; ++i) {
    if (i > 0) body += ',';
    body += application(i);
  }
  body += "\n    ]\n  }\n}\n";
  return body;
}

// Pieces of the size a transfer's write callback receives.
constexpr std::size_t kPieceSize = 16 * 1024;

// The JSON reader alone, skipping the whole body: the ceiling for the decoder's speed.
double readerOnlySeconds(const std::string& body) {
  PieceSource source(body, kPieceSize);
  JsonReader reader(source);
  auto start = std::chrono::steady_clock::now();
  Status read = reader.skipValue();
  if (read) read = reader.finish();
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!read) {
    std::fprintf(stderr, "reading failed: %s\n", read.error().message().c_str());
    std::exit(1);
  }
  return seconds;
}

long peakRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main() {
  const std::string body = listing();
  const double mb = static_cast<double>(body.size()) / 1e6;

  PieceSource source(body, kPieceSize);
  auto start = std::chrono::steady_clock::now();
  auto apps = decodeApplications(source);
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!apps || apps->size() != kApplications) {
    std::fprintf(stderr, "decoding failed: %s\n",
                 apps ? "wrong number of applications" : apps.error().message().c_str());
    return 1;
  }

  // Taken before the reader-only run so that it is the decoder's peak.
  const double peakMb = static_cast<double>(peakRssKiB()) * 1024 / 1e6;
  const double readerSeconds = readerOnlySeconds(body);
  std::printf("body: %.1f MB, %d applications\n", mb, kApplications);
  std::printf("decode: %.3f s, %.0f MB/s (target >= 200)\n", seconds, mb / seconds);
  std::printf("JSON reader alone, skipping everything: %.0f MB/s (the ceiling for the above)\n",
              mb / readerSeconds);
  std::printf("peak memory: %.1f MB = %.2f x body (target < 2), the body itself included\n", peakMb,
              peakMb / mb);
  return 0;
}
