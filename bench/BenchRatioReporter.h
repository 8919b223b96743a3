#pragma once
// Paired measurement for the bench programs. A measurement and its baseline run alternately, one
// repetition each per round (which goes first alternates too), so that drift on a shared machine lands in
// both; what is printed is the median of the per-round ratios ours/baseline with their minimum and maximum.
//
// Google Benchmark programs register their benchmarks as usual, run them with BenchRunPaired and print
// with BenchRatioReporter::PrintRatio; programs that time by hand use BenchAlternate and BenchPrintRatios.
// Times are wall-clock times.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// Prints "label  ours/baseline = median  (min a, max b, n=…)" for per-round ratios; nothing when empty.
inline void BenchPrintRatios(const std::string& label, std::vector<double> ratios, const std::string& extra = "")
{
    if (ratios.empty())
        return;
    std::sort(ratios.begin(), ratios.end());
    std::printf("%-48s ours/baseline = %.2f  (min %.2f, max %.2f, n=%zu)%s%s\n", label.c_str(),
                ratios[ratios.size() / 2], ratios.front(), ratios.back(), ratios.size(), extra.empty() ? "" : "  ",
                extra.c_str());
    std::fflush(stdout);
}

// Wall time of one call of f, in seconds.
template <class F> double BenchSeconds(F&& f)
{
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Times ours and baseline alternately for the given number of rounds and returns the per-round ratios.
template <class Ours, class Base> std::vector<double> BenchAlternate(Ours&& ours, Base&& baseline, int rounds)
{
    std::vector<double> ratios;
    for (int r = 0; r < rounds; ++r) {
        double o, b;
        if (r % 2) {
            o = BenchSeconds(ours);
            b = BenchSeconds(baseline);
        } else {
            b = BenchSeconds(baseline);
            o = BenchSeconds(ours);
        }
        if (o > 0 && b > 0)
            ratios.push_back(o / b);
    }
    return ratios;
}

class BenchRatioReporter : public benchmark::ConsoleReporter {
public:
    bool ReportContext(const Context& context) override
    {
        // BenchRunPaired runs the benchmarks in many small batches: the machine description once is enough.
        if (mContextShown)
            return true;
        mContextShown = true;
        return ConsoleReporter::ReportContext(context);
    }

    void ReportRuns(const std::vector<Run>& runs) override
    {
        // Each time is kept under the function's name and under "name/args" ("name/" without arguments), so that benchmarks that run one function with several arguments can be paired argument by argument.
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration)
                continue;
            const double t = run.GetAdjustedRealTime();
            mTimes[run.run_name.function_name].push_back(t);
            mTimes[run.run_name.function_name + "/" + run.run_name.args].push_back(t);
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Prints the paired ratio of two benchmarks named "function" or "function/args": sample i of one is
    // divided by sample i of the other, which BenchRunPaired took in the same round.
    void PrintRatio(const std::string& label, const std::string& ours, const std::string& baseline)
    {
        const std::vector<double>& a = mTimes[ours];
        const std::vector<double>& b = mTimes[baseline];
        std::vector<double> ratios;
        for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
            if (a[i] > 0 && b[i] > 0)
                ratios.push_back(a[i] / b[i]);
        BenchPrintRatios(label, ratios);
    }

    // Median wall time of a benchmark's samples, in the benchmark's time unit.
    double MedianTime(const std::string& name)
    {
        std::vector<double> v = mTimes[name];
        if (v.empty())
            return 0.0;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }

private:
    std::map<std::string, std::vector<double>> mTimes;
    bool mContextShown = false;
};

// Runs the named benchmarks ("function" or "function/args", as registered) round by round: each round runs
// each of them once, in the given order on even rounds and in reverse on odd ones. A benchmark registered
// with Repetitions(k) gives k samples a round.
inline void BenchRunPaired(BenchRatioReporter& reporter, const std::vector<std::string>& names, int rounds)
{
    auto pattern = [](const std::string& name) {
        std::string escaped;
        for (char c : name) {
            if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos)
                escaped += '\\';
            escaped += c;
        }
        // The registered name may carry Google Benchmark's own suffixes after the arguments.
        return "^" + escaped +
               "(/min_time:[^/]+)?(/iterations:[0-9]+)?(/repeats:[0-9]+)?(/real_time|/manual_time)?(/threads:[0-9]+)?$";
    };
    for (int r = 0; r < rounds; ++r) {
        for (size_t i = 0; i < names.size(); ++i) {
            const std::string& name = names[r % 2 ? names.size() - 1 - i : i];
            benchmark::RunSpecifiedBenchmarks(&reporter, pattern(name));
        }
    }
}
