#pragma once

// Bodies that expand far past their size on the wire, as a hostile server sends them.

#include <brotli/encode.h>
#include <cstdint>
#include <httplib.h>
#include <memory>
#include <stdexcept>
#include <string>

namespace merrowtalk::testing {

// `mebibytes` MiB of zero bytes in the content coding `encoding` ("br" or "gzip"), made a MiB at
// a time: a few hundred bytes (br) or about a thousandth of the size (gzip).
inline std::string compressed_zeros(const std::string& encoding, int mebibytes) {
    const std::string piece(1u << 20, '\0');
    std::string out;
    if (encoding == "gzip") {
        httplib::detail::gzip_compressor gzip;
        for (int i = 0; i < mebibytes; ++i) {
            if (!gzip.compress(piece.data(), piece.size(), i + 1 == mebibytes,
                               [&out](const char* data, std::size_t length) {
                                   out.append(data, length);
                                   return true;
                               })) {
                throw std::runtime_error("gzip failed");
            }
        }
        return out;
    }
    std::unique_ptr<BrotliEncoderState, decltype(&BrotliEncoderDestroyInstance)> brotli(
        BrotliEncoderCreateInstance(nullptr, nullptr, nullptr), &BrotliEncoderDestroyInstance);
    BrotliEncoderSetParameter(brotli.get(), BROTLI_PARAM_QUALITY, 2);
    std::string buffer(1u << 16, '\0');
    for (int i = 0; i < mebibytes; ++i) {
        const bool last = i + 1 == mebibytes;
        std::size_t in_left = piece.size();
        const auto* in = reinterpret_cast<const std::uint8_t*>(piece.data());
        do {
            std::size_t out_left = buffer.size();
            auto* next = reinterpret_cast<std::uint8_t*>(buffer.data());
            if (!BrotliEncoderCompressStream(
                    brotli.get(), last ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS,
                    &in_left, &in, &out_left, &next, nullptr)) {
                throw std::runtime_error("brotli failed");
            }
            out.append(buffer.data(), buffer.size() - out_left);
        } while (in_left > 0 || BrotliEncoderHasMoreOutput(brotli.get()) ||
                 (last && !BrotliEncoderIsFinished(brotli.get())));
    }
    return out;
}

} // namespace merrowtalk::testing
