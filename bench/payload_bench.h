// Shared description of the benchmark payload for both runtimes.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct BenchMetric {
    std::string name;
    uint32_t datatype;
    int member;      // value tag: 10 int, 11 long, 12 float, 14 bool, 15 string
    uint64_t u;
    double d;
    std::string s;
    uint64_t timestamp;
};

// C++ protobuf runtime side (payload_bench_cpp.cpp).
void *cpp_build(const std::vector<BenchMetric> &metrics, uint64_t timestamp, uint64_t seq);
void cpp_free(void *msg);
void cpp_encode(const void *msg, std::string &out);
int cpp_decode(const std::string &wire);   // metric count, -1 on failure
