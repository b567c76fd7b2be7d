#pragma once
// Seed corpora for targets that build their own: with VM3_FUZZ_WRITE_SEEDS=DIR
// set, the target writes its seeds into DIR as seed0, seed1, ... and exits.
#include "streams.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

// Call from LLVMFuzzerInitialize; makeSeeds returns the seeds as byte vectors
// and only runs when seeds are asked for.
template <typename MakeSeeds>
void writeSeedsIfAsked(MakeSeeds makeSeeds)
{
    const char *dir = std::getenv("VM3_FUZZ_WRITE_SEEDS");
    if (!dir)
        return;
    const std::vector<std::vector<uint8_t>> seeds = makeSeeds();
    for (size_t i = 0; i < seeds.size(); ++i) {
        const std::string path = std::string(dir) + "/seed" + std::to_string(i);
        writeWholeFile(path, seeds[i].data(), seeds[i].size());
    }
    std::exit(0);
}
