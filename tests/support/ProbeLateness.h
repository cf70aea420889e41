// The probe's CSV (one row a sample: index,start,stop,arrival,length, arrival
// on the graph clock) held to the pacing rule sample by sample; a count of
// samples in a run says less, since the run's length on a loaded machine is
// not the stream's.
#pragma once

#include "Pacing.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

// Each timed row's lateness (arrival minus start, 100 ns units), in order.
inline std::vector<LONGLONG> LatenessFromCsv(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    std::vector<LONGLONG> out;
    while (std::getline(in, line)) {
        long long index, start, stop, arrival;
        long length;
        if (std::sscanf(line.c_str(), "%lld,%lld,%lld,%lld,%ld", &index, &start, &stop, &arrival, &length) ==
            5) {
            out.push_back(static_cast<LONGLONG>(arrival - start));
        }
    }
    return out;
}

// Every sample of the run the CSV records: none early, nearly all on time.
inline void ExpectProbeOnTime(const std::string& csvPath) {
    const std::vector<LONGLONG> late = LatenessFromCsv(csvPath);
    ASSERT_FALSE(late.empty()) << "no timed rows in " << csvPath;
    pacing::ExpectOnTime(late);
}
