// The benchmark program's main. JUCE is set up once here for every benchmark and shut down when they
// are done, before the program's static objects go: shutting it down from a static destructor deletes
// its objects deleted at shutdown after some of what they use is gone, and crashes at exit.
#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>

int main (int argc, char** argv)
{
    benchmark::Initialize (&argc, argv);
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;
    {
        juce::ScopedJuceInitialiser_GUI juce;
        benchmark::RunSpecifiedBenchmarks();
    }
    benchmark::Shutdown();
    return 0;
}
