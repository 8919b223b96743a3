#pragma once
// A console reporter that also keeps each benchmark's per-repetition real times, so that a program can
// print the median ratio of a measurement to its baseline measured in the same run.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

class BenchRatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        // Each time is kept under the function's name and under "name/args", so that benchmarks that run
        // one function with several arguments can be paired argument by argument.
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration)
                continue;
            mTimes[run.run_name.function_name].push_back(run.GetAdjustedRealTime());
            mTimes[run.run_name.function_name + "/" + run.run_name.args].push_back(run.GetAdjustedRealTime());
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Prints "label ours/baseline = r (n=…)" for two benchmarks named "function" or "function/args".
    void PrintRatio(const std::string& label, const std::string& ours, const std::string& baseline)
    {
        const double a = Median(mTimes[ours]), b = Median(mTimes[baseline]);
        if (a > 0 && b > 0)
            std::printf("%-48s ours/baseline = %.2f  (n=%zu)\n", label.c_str(), a / b, mTimes[ours].size());
    }

private:
    static double Median(std::vector<double> v)
    {
        if (v.empty())
            return 0.0;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }

    std::map<std::string, std::vector<double>> mTimes;
};
