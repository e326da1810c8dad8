#pragma once

// Prints the benchmarks as usual, then each measured benchmark's rate as a share of its
// baseline's: how much of the plain limit a piece of the program reaches.

#include <benchmark/benchmark.h>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace BenchSupport
{

class CRatioReporter : public benchmark::ConsoleReporter
{
public:
    // A benchmark measured against another, by their function names; runs of the two are paired by
    // their arguments (a frame size, say).
    struct Pair
    {
        std::string measured;
        std::string baseline;
    };

    // counter: the run's counter that holds its rate; the rates are printed divided by scale, in
    // unit.
    CRatioReporter(std::string counter, std::vector<Pair> pairs, double scale, std::string unit)
        : m_counter(std::move(counter)), m_pairs(std::move(pairs)), m_scale(scale),
          m_unit(std::move(unit))
    {
    }

    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs)
        {
            // With repetitions the median comes after the runs and stands for them.
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            const auto found = run.counters.find(m_counter);
            if (run.error_occurred || found == run.counters.end() ||
                (run.run_type != Run::RT_Iteration && !median))
                continue;
            m_rates[run.run_name.function_name][run.run_name.args] = found->second.value;
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\n%-26s %-20s %-8s %12s %12s %7s\n", "measured", "baseline", "case",
                    m_unit.c_str(), ("base " + m_unit).c_str(), "ratio");
        for (const Pair& pair : m_pairs)
        {
            const auto measured = m_rates.find(pair.measured);
            const auto baseline = m_rates.find(pair.baseline);
            if (measured == m_rates.end() || baseline == m_rates.end())
                continue;
            for (const auto& [args, rate] : measured->second)
            {
                const auto base = baseline->second.find(args);
                if (base == baseline->second.end() || base->second <= 0)
                    continue;
                std::printf("%-26s %-20s %-8s %12.0f %12.0f %7.2f\n", pair.measured.c_str(),
                            pair.baseline.c_str(), args.empty() ? "-" : args.c_str(),
                            rate / m_scale, base->second / m_scale, rate / base->second);
            }
        }
    }

private:
    std::string m_counter;
    std::vector<Pair> m_pairs;
    double m_scale;
    std::string m_unit;
    // function name -> arguments -> rate
    std::map<std::string, std::map<std::string, double>> m_rates;
};

} // namespace BenchSupport
