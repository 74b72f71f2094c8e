#pragma once
// Prints, after the run, the ratio of one benchmark's time to another's
// measured in the same run. Runs each benchmark 5 times (unless the command
// line says otherwise) and compares medians, so a busy machine moves both.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace bench_ratio {

class Reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (median || run.run_type == Run::RT_Iteration) times_[run.run_name.str()] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // "what: 1.07x reference (target <= 1.30x)", without the target when it
    // is 0; nothing when either benchmark did not run.
    void printRatio(const char* what, const std::string& measured, const std::string& reference,
                    const char* referenceName, double target = 0) const {
        auto m = times_.find(measured), r = times_.find(reference);
        if (m == times_.end() || r == times_.end() || r->second <= 0) return;
        double ratio = m->second / r->second;
        std::printf("%-30s %6.2fx %s", what, ratio, referenceName);
        if (target > 0) std::printf(" (target <= %.2fx)%s", target, ratio <= target ? "" : "  OVER");
        std::printf("\n");
    }

private:
    std::map<std::string, double> times_;
};

// The command line with 5 repetitions reported as aggregates, unless given.
inline std::vector<char*> withRepetitions(int argc, char** argv) {
    static char repetitions[] = "--benchmark_repetitions=5";
    static char aggregates[] = "--benchmark_report_aggregates_only=true";
    std::vector<char*> args(argv, argv + argc);
    bool given = false;
    for (int i = 1; i < argc; ++i) given = given || std::strstr(argv[i], "--benchmark_repetitions") == argv[i];
    if (!given) {
        args.push_back(repetitions);
        args.push_back(aggregates);
    }
    return args;
}

}  // namespace bench_ratio
