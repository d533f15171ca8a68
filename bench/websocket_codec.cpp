// Frame codec speed beside memcpy of the same bytes in the same run.
//   decode+unmask of masked 1 MiB binary frames (copied out of the input buffer, and received
//   in place as the connection does for a large payload), of many 16-byte text frames, and
//   encode with masking. Each reports bytes/s; compare with the Memcpy line of the same size.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "qzvBase_Helpers.h"
#include "qzvWebSocket_Codec.h"

using namespace qzv;

namespace {

std::string Payload(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// Input of the decode benchmarks: `count` masked frames of `size` octets back to back.
std::string MaskedFrames(size_t size, size_t count, uint8_t first) {
  std::string out;
  const std::string p = Payload(size);
  for (size_t i = 0; i < count; ++i) {
    auto key = NewMaskKey();
    AppendFrame(out, first, p, &key);
  }
  return out;
}

void Decode(benchmark::State& state, size_t size, size_t count, uint8_t first) {
  const std::string in = MaskedFrames(size, count, first);
  TqzvWSDecodeOptions o;
  o.RequireMasked = true;
  TqzvWSDecoder d;
  std::string taken;
  for (auto _ : state) {
    std::span<const uint8_t> s(reinterpret_cast<const uint8_t*>(in.data()), in.size());
    while (!s.empty()) {
      auto r = d.Step(s, o);
      s = s.subspan(r.Consumed);
      if (r.Status == TqzvWSDecodeStatus::dsFrameCompleted) {
        auto& m = d.CurrentMsg();
        benchmark::DoNotOptimize(m.FStream.data());
        // Like the connection: the message is handed on (it changes places with the one
        // handed on before) and the record reused.
        taken.swap(m.FStream);
        benchmark::DoNotOptimize(taken.data());
        m.Clear();
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size * count);
}

// The connection's path for a large payload: the decoder reads the header from the input
// buffer, then the payload is received straight into the message (the room made in steps, as
// the transport makes it before the socket writes into it) and unmasked there. The
// socket's own copy into that room is the kernel's and stands outside the timing (a memcpy
// here, paused); what is timed is this side's work: header, room, unmasking in place.
void BM_DecodeMaskedInPlace_1MiB(benchmark::State& state) {
  constexpr size_t kSize = 1 << 20;
  constexpr size_t kStep = 256 * 1024;  // one direct receive at most
  const std::string frame = MaskedFrames(kSize, 1, 0x82);
  const size_t header = frame.size() - kSize;
  TqzvWSDecodeOptions o;
  o.RequireMasked = true;
  TqzvWSDecoder d;
  std::string taken;
  for (auto _ : state) {
    auto r =
        d.Step(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(frame.data()), header), o);
    auto& m = d.CurrentMsg();
    for (size_t at = 0; at < kSize; at += kStep) {
      char* room = GrowUninitialised(m.FStream, kStep);
      state.PauseTiming();
      std::memcpy(room, frame.data() + header + at, kStep);
      state.ResumeTiming();
      r = d.PayloadAppended(kStep);
    }
    if (r.Status != TqzvWSDecodeStatus::dsFrameCompleted) state.SkipWithError("not completed");
    taken.swap(m.FStream);
    benchmark::DoNotOptimize(taken.data());
    m.Clear();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}

// The unmasking pass of the line above alone, over a payload already in place.
void BM_UnmaskInPlace_1MiB(benchmark::State& state) {
  std::string p = Payload(1 << 20);
  const auto key = NewMaskKey();
  for (auto _ : state) {
    MaskInPlace(reinterpret_cast<uint8_t*>(p.data()), p.size(), key, 0);
    benchmark::DoNotOptimize(p.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * p.size());
}

void BM_DecodeMasked_1MiB(benchmark::State& s) {
  Decode(s, 1 << 20, 1, 0x82);
}
void BM_DecodeMasked_16B_text_x4096(benchmark::State& s) {
  Decode(s, 16, 4096, 0x81);
}

// Encode with masking into a reused buffer, as the write path does.
void BM_EncodeMasked(benchmark::State& state) {
  const size_t size = state.range(0);
  const std::string p = Payload(size);
  std::string out;
  out.reserve(size + 14);
  for (auto _ : state) {
    out.clear();
    auto key = NewMaskKey();
    AppendFrame(out, 0x82, p, &key);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

// Encoding many small text frames (key per frame included).
void BM_EncodeMasked_16B_text_x4096(benchmark::State& state) {
  const std::string p = Payload(16);
  std::string out;
  out.reserve(4096 * 22);
  for (auto _ : state) {
    out.clear();
    for (int i = 0; i < 4096; ++i) {
      auto key = NewMaskKey();
      AppendFrame(out, 0x81, p, &key);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 16 * 4096);
}

// The reference: memcpy of the same number of payload bytes (into a fresh string, as the
// decoder's output is a fresh message, and into a reused buffer, as the encoder's is).
void BM_Memcpy_fresh(benchmark::State& state) {
  const size_t size = state.range(0);
  const std::string p = Payload(size);
  for (auto _ : state) {
    std::string out;
    out.append(p.data(), size);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}
void BM_Memcpy_reused(benchmark::State& state) {
  const size_t size = state.range(0);
  const std::string p = Payload(size);
  std::string out(size, '\0');
  for (auto _ : state) {
    std::memcpy(out.data(), p.data(), size);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}
// 4096 separate 16-byte copies, the reference for the small-frame lines.
void BM_Memcpy_16B_x4096(benchmark::State& state) {
  const std::string p = Payload(16 * 4096);
  std::string out(16 * 4096, '\0');
  for (auto _ : state) {
    for (size_t i = 0; i < 4096; ++i) {
      std::memcpy(out.data() + i * 16, p.data() + i * 16, 16);
      benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 16 * 4096);
}

}  // namespace

BENCHMARK(BM_DecodeMasked_1MiB);
BENCHMARK(BM_DecodeMaskedInPlace_1MiB);
BENCHMARK(BM_UnmaskInPlace_1MiB);
BENCHMARK(BM_Memcpy_fresh)->Arg(1 << 20);
BENCHMARK(BM_EncodeMasked)->Arg(1 << 20);
BENCHMARK(BM_Memcpy_reused)->Arg(1 << 20);
BENCHMARK(BM_DecodeMasked_16B_text_x4096);
BENCHMARK(BM_EncodeMasked_16B_text_x4096);
BENCHMARK(BM_Memcpy_16B_x4096);

BENCHMARK_MAIN();
