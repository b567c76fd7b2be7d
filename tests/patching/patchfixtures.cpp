#include "patchfixtures.h"

#include <lzma.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <random>

namespace patchtest {

Bytes rawLzma2(const Bytes &data, uint32_t dictSize)
{
    lzma_options_lzma options;
    lzma_lzma_preset(&options, 9);
    options.dict_size = dictSize;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    Bytes out(lzma_raw_encoder_memusage(filters) > 0 ? data.size() + data.size() / 2 + 1024 : 0);
    size_t outPos = 0;
    if (lzma_raw_buffer_encode(filters, nullptr, data.data(), data.size(), out.data(), &outPos,
                               out.size()) != LZMA_OK)
        std::abort();
    out.resize(outPos);
    return out;
}

uint8_t lzma2Properties(uint32_t dictSize)
{
    for (uint8_t p = 0; p < 40; ++p) {
        if (((2u | (p & 1u)) << (p / 2 + 11)) >= dictSize)
            return p;
    }
    return 40;
}

Bytes lzma2Block(const Bytes &data)
{
    const uint32_t dict = 1u << 20;
    Bytes block{lzma2Properties(dict)};
    return block + varint32(static_cast<uint32_t>(data.size())) + rawLzma2(data, dict);
}

Bytes lzma2Block(const Bytes &data, uint8_t properties, uint32_t declaredSize)
{
    Bytes block{properties};
    return block + varint32(declaredSize) + rawLzma2(data);
}

Bytes varint32(uint32_t value)
{
    Bytes out;
    while (value >= 0x80) {
        out.push_back(static_cast<uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<uint8_t>(value));
    return out;
}

Bytes streamSet(const std::vector<Bytes> &streams)
{
    Bytes out = varint32(20090218) + varint32(uint32_t(streams.size()));
    for (const auto &s : streams)
        out = out + varint32(uint32_t(s.size()));
    for (const auto &s : streams)
        out = out + s;
    return out;
}

Bytes operator+(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes bytesOf(const std::string &text)
{
    return Bytes(text.begin(), text.end());
}

Bytes randomBytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto &b : out)
        b = static_cast<uint8_t>(rng());
    return out;
}

namespace {
std::mutex g_lock;
std::vector<std::pair<LogLevel, std::string>> g_entries;

void collect(LogLevel severity, const std::string &message)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_entries.emplace_back(severity, message);
}
} // namespace

LogCapture::LogCapture()
{
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_entries.clear();
    }
    PatchLog::addDestination(collect);
}

LogCapture::~LogCapture()
{
    PatchLog::clearDestinations();
}

std::vector<std::pair<LogLevel, std::string>> LogCapture::entries() const
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_entries;
}

std::vector<std::string> LogCapture::messages() const
{
    std::vector<std::string> out;
    for (const auto &e : entries())
        out.push_back(e.second);
    return out;
}

bool LogCapture::contains(const std::string &message) const
{
    const auto all = messages();
    return std::find(all.begin(), all.end(), message) != all.end();
}

} // namespace patchtest
