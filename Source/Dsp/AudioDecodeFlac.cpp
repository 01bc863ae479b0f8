// The FLAC decoder of AudioDecode: the whole stream in memory, every frame checked by its CRCs.
#include "Dsp/AudioDecode.h"

#include <array>
#include <bit>
#include <cstring>
#include <utility>

namespace AudioDecode
{
// Thrown by the bit reader and the decoding steps; caught in decodeFlac and never beyond it.
struct FlacFail
{
    // Points at a string literal, so it stays valid while the exception unwinds.
    const char* text;
};

namespace
{
    const char* const truncatedText = "is truncated";
    const char* const damagedText = "could not be decoded (damaged audio data)";
    const char* const outOfRangeText = "could not be decoded (a sample is outside its range)";
    const char* const mismatchText = "does not decode to what its header says";

    constexpr int maxBlockSize = 65536;

    [[noreturn]] void fail (const char* text) { throw FlacFail { text }; }
    void damageUnless (bool ok) { if (! ok) fail (damagedText); }

    // Loads eight bytes from any alignment with the first byte on top, so the leading bit of the
    // stream is the highest bit of the word.
    uint64_t bigEndian64 (const uint8_t* p)
    {
        uint64_t word;
        std::memcpy (&word, p, 8);
        if constexpr (std::endian::native == std::endian::little)
            word = __builtin_bswap64 (word);
        return word;
    }

    struct CrcTables
    {
        std::array<uint8_t, 256> crc8 {};
        std::array<uint16_t, 256> crc16 {};
        // crc16 of a byte followed by n zero bytes, for eight bytes a step.
        std::array<std::array<uint16_t, 256>, 8> crc16Shifted {};

        // Works out each byte's remainder, most significant bit first. For i = 1 seven shifts give
        // 0x80 and the eighth brings in the polynomial, so crc8[1] is 0x07; likewise crc16[1] is
        // 0x8005. Bits shifted beyond the width are cut by the casts.
        CrcTables()
        {
            for (unsigned i = 0; i < 256; ++i)
            {
                unsigned c8 = i;
                unsigned c16 = i << 8;
                for (int bit = 0; bit < 8; ++bit)
                {
                    c8 = (c8 & 0x80) ? ((c8 << 1) ^ 0x07) : (c8 << 1);
                    c16 = (c16 & 0x8000) ? ((c16 << 1) ^ 0x8005) : (c16 << 1);
                }
                crc8[i] = (uint8_t) c8;
                crc16[i] = (uint16_t) c16;
            }
            crc16Shifted[0] = crc16;
            for (size_t n = 1; n < 8; ++n)
                for (size_t i = 0; i < 256; ++i)
                {
                    const uint16_t previous = crc16Shifted[n - 1][i];
                    // Feeds one more zero byte into the previous table's remainder, the same step
                    // as the bytewise loop in crc16().
                    crc16Shifted[n][i] = (uint16_t) ((previous << 8) ^ crc16[previous >> 8]);
                }
        }
    };

    const CrcTables& crcTables()
    {
        static const CrcTables tables;
        return tables;
    }

    uint8_t crc8 (const uint8_t* p, size_t n)
    {
        const auto& table = crcTables().crc8;
        uint8_t crc = 0;
        while (n-- > 0)
            crc = table[crc ^ *p++];
        return crc;
    }

    uint16_t crc16 (const uint8_t* p, size_t n)
    {
        const auto& tables = crcTables();
        const auto& t = tables.crc16Shifted;
        uint16_t crc = 0;
        // The running CRC mixes only into the first two bytes. Each byte looks up its effect with
        // the bytes after it taken as zero: p[0] has seven behind it and uses t[7], p[7] has none
        // and uses t[0]. XOR joins the parts because the CRC is linear.
        for (; n >= 8; n -= 8, p += 8)
            crc = (uint16_t) (t[7][p[0] ^ (crc >> 8)] ^ t[6][p[1] ^ (crc & 0xFF)] ^ t[5][p[2]] ^ t[4][p[3]]
                            ^ t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]]);
        const auto& table = tables.crc16;
        while (n-- > 0)
            crc = (uint16_t) ((crc << 8) ^ table[(crc >> 8) ^ *p++]);
        return crc;
    }

    int64_t signExtend (uint64_t value, int bits)
    {
        // A shift by 64 would be undefined. For other widths the top bit of the value moves to bit
        // 63 and is copied back down: 1110 in 4 bits gives -2.
        if (bits == 0)
            return 0;
        const int shift = 64 - bits;
        return (int64_t) (value << shift) >> shift;
    }
}

// Reads bits most significant first from bytes in memory; every read past the end throws "is truncated".
struct BitReader
{
    // Not owned; the caller keeps the bytes alive while it reads.
    const uint8_t* data = nullptr;
    uint64_t position = 0;   // in bits from the start
    uint64_t end = 0;        // byte length x 8

    // At least 57 bits from `at` in the top of the word; bits past the end read as 0.
    uint64_t peek (uint64_t at) const
    {
        const uint64_t byte = at >> 3;
        const uint64_t length = end >> 3;
        uint64_t word = 0;
        if (byte + 8 <= length)
        {
            word = bigEndian64 (data + byte);
        }
        else
        {
            for (uint64_t i = 0; i < 8; ++i)
                word = (word << 8) | (byte + i < length ? data[byte + i] : 0);
        }
        // Dropping up to 7 leading bits leaves at least 57 valid ones, the figure readBits and
        // readRicePartition count on.
        return word << (at & 7);
    }

    int readBit() { return (int) readBits (1); }

    uint64_t readBits (int n)
    {
        // Zero bits are a valid request, but the shift by 64 - n below would be undefined for
        // them.
        if (n == 0)
            return 0;
        // peek guarantees only 57 bits, so a longer value is read as its upper n - 32 bits and
        // then 32 more.
        if (n > 57)
        {
            const uint64_t high = readBits (n - 32);
            return (high << 32) | readBits (32);
        }
        if (position + (uint64_t) n > end)
            fail (truncatedText);
        const uint64_t value = peek (position) >> (64 - n);
        position += (uint64_t) n;
        return value;
    }

    int64_t readSigned (int n) { return signExtend (readBits (n), n); }

    // Counts the zeros before the next one bit and consumes that bit too: 0001 gives 3.
    uint64_t readUnary()
    {
        uint64_t count = 0;
        for (;;)
        {
            // peek shows zeros past the end, so a one bit it finds is always part of the data, and
            // running off the end arrives here.
            if (position >= end)
                fail (truncatedText);
            const uint64_t word = peek (position);
            if (word != 0)
            {
                const int zeros = std::countl_zero (word);
                count += (uint64_t) zeros;
                position += (uint64_t) zeros + 1;
                return count;
            }
            // Only this many bits of an all-zero word came from the stream. Skipping them lands on
            // a byte boundary, so later rounds take 64 at a time.
            const uint64_t skipped = 64 - (position & 7);
            count += skipped;
            position += skipped;
        }
    }

    /** Moves to the next byte boundary; the bits passed over must be zero. */
    void readZeroPadding()
    {
        // At bit position 13 this is 3; on a byte boundary the outer mask turns 8 into 0.
        const int padding = (int) ((8 - (position & 7)) & 7);
        damageUnless (padding == 0 || readBits (padding) == 0);
    }

    // Fills values from predictorOrder to the end of the block; the slots before that hold the
    // warm-up samples readSubframe has already stored.
    void readResidual (int64_t* values, int blockSize, int predictorOrder)
    {
        const uint64_t method = readBits (2);
        damageUnless (method < 2);
        const int parameterBits = method == 0 ? 4 : 5;
        const uint64_t escape = method == 0 ? 15 : 31;

        const int partitionOrder = (int) readBits (4);
        const int partitionSize = blockSize >> partitionOrder;
        // The block has to divide evenly, and the first partition must have room for the warm-up
        // samples it leaves out, or its count would be negative. A block of 4096 with partition
        // order 3 has 8 partitions of 512, and with predictor order 2 the first stores 510. The
        // counts then fill the block exactly, so out stays inside it.
        damageUnless ((partitionSize << partitionOrder) == blockSize && partitionSize >= predictorOrder);

        int64_t* out = values + predictorOrder;
        for (int partition = 0; partition < (1 << partitionOrder); ++partition)
        {
            const int count = partition == 0 ? partitionSize - predictorOrder : partitionSize;
            const uint64_t parameter = readBits (parameterBits);
            if (parameter == escape)
            {
                // Escaped partitions store plain signed numbers of 0 to 31 bits; width 0 takes no
                // bits and gives zeros.
                const int width = (int) readBits (5);
                for (int i = 0; i < count; ++i)
                    *out++ = readSigned (width);
            }
            else
            {
                readRicePartition (out, count, (int) parameter);
                out += count;
            }
        }
    }

    // The hot loop: one unary quotient and k low bits per value, mostly from one 64-bit load.
    void readRicePartition (int64_t* out, int count, int k)
    {
        const uint64_t length = end >> 3;
        const uint64_t lastWholeLoad = length >= 8 ? length - 8 : 0;
        const bool canLoad = length >= 8;
        const int rangeShift = 32 - k;   // a quotient of 2^(32-k) or more makes a value outside 32 bits
        uint64_t at = position;
        for (int i = 0; i < count; ++i)
        {
            uint64_t word;
            if (canLoad && (at >> 3) <= lastWholeLoad)
            {
                word = bigEndian64 (data + (at >> 3)) << (at & 7);
            }
            else
            {
                word = peek (at);
            }

            uint64_t quotient = 0;
            // The word holds no one bit, so its valid bits are counted and the next word is
            // loaded. Past the end every word is zero, so a value that would start there fails
            // here.
            while (word == 0)
            {
                const uint64_t skipped = 64 - (at & 7);
                quotient += skipped;
                at += skipped;
                if (at >= end)
                    fail (truncatedText);
                word = peek (at);
            }
            // Counts the zeros and the one bit after them. The low bits below are taken with two
            // shifts, 1 and 63 - k, since k = 0 would otherwise need a single shift by 64, which
            // is undefined.
            const int used = std::countl_zero (word) + 1;
            quotient += (uint64_t) used - 1;
            if ((quotient >> rangeShift) != 0)
                fail (outOfRangeText);

            // The k low bits usually sit in the word already loaded; bits past the end read as 0
            // and are caught by the check after the loop.
            const uint64_t low = used + k <= 57 ? ((word << used) >> 1) >> (63 - k)
                                                : ((peek (at + (uint64_t) used)) >> 1) >> (63 - k);
            at += (uint64_t) (used + k);

            // Even codes are zero or positive and odd ones negative. With k = 2 the bits 00110
            // mean quotient 2 and low bits 2, so u = 10 and the value is 5; 00111 gives u = 11 and
            // -6.
            const uint64_t u = (quotient << k) | low;
            out[i] = (int64_t) (u >> 1) ^ -(int64_t) (u & 1);
        }
        if (at > end)
            fail (truncatedText);
        position = at;
    }

    // A restored sample must fit `bits`; checked as it is made, so later sums never overflow.
    static void checkSample (int64_t value, int64_t limit)
    {
        // One unsigned compare covers both ends. For 16 bits the limit is 32768: -32768 becomes 0
        // and passes, 32768 becomes 65536 and fails, and -32769 wraps to a huge number and fails.
        if ((uint64_t) (value + limit) >= (uint64_t) (2 * limit))
            fail (outOfRangeText);
    }

    // Works in place: from s[order] on, residuals turn into samples from left to right, so each
    // prediction sees only finished samples. The first order entries must be samples already.
    template <typename Predict>
    static void restore (int64_t* s, int blockSize, int order, int bits, Predict predict)
    {
        const int64_t limit = int64_t (1) << (bits - 1);
        for (int i = order; i < blockSize; ++i)
        {
            s[i] += predict (s + i);
            checkSample (s[i], limit);
        }
    }

    // Each formula continues the curve through the last samples. At order 2, after 10 and 13 the
    // prediction is 16, and a residual of 1 makes 17. readSubframe passes orders 0 to 4 only, so
    // default means 4.
    static void restoreFixed (int64_t* s, int blockSize, int order, int bits)
    {
        switch (order)
        {
            case 0: restore (s, blockSize, 0, bits, [] (const int64_t*) { return int64_t (0); }); break;
            case 1: restore (s, blockSize, 1, bits, [] (const int64_t* p) { return p[-1]; }); break;
            case 2: restore (s, blockSize, 2, bits, [] (const int64_t* p) { return 2 * p[-1] - p[-2]; }); break;
            case 3: restore (s, blockSize, 3, bits, [] (const int64_t* p) { return 3 * p[-1] - 3 * p[-2] + p[-3]; }); break;
            default: restore (s, blockSize, 4, bits, [] (const int64_t* p) { return 4 * p[-1] - 6 * p[-2] + 4 * p[-3] - p[-4]; }); break;
        }
    }

    // coef[0] belongs to the newest sample. With samples of up to 33 bits, coefficients of up to
    // 15 bits and at most 32 terms, the sum stays within 2^51 and fits 64 bits. The right shift
    // rounds downwards: -3 >> 1 is -2.
    template <int Order>
    static void restoreLpcFixedOrder (int64_t* s, int blockSize, const int64_t* coef, int shift, int bits)
    {
        restore (s, blockSize, Order, bits, [coef, shift] (const int64_t* p)
        {
            int64_t sum = 0;
            for (int j = 0; j < Order; ++j)
                sum += coef[j] * p[-1 - j];
            return sum >> shift;
        });
    }

    // Picks the instance compiled for the order from a table whose slot 0 is order 1, so order has
    // to lie in 1 to 32.
    static void restoreLpc (int64_t* s, int blockSize, int order, const int64_t* coef, int shift, int bits)
    {
        using Restore = void (*) (int64_t*, int, const int64_t*, int, int);
        static constexpr auto byOrder = []<size_t... I> (std::index_sequence<I...>)
        {
            return std::array<Restore, sizeof... (I)> { &restoreLpcFixedOrder<(int) I + 1>... };
        } (std::make_index_sequence<32>());
        byOrder[(size_t) order - 1] (s, blockSize, coef, shift, bits);
    }

    static void checkRange (const int64_t* s, int blockSize, int bits)
    {
        const int64_t limit = int64_t (1) << (bits - 1);
        int64_t lo = 0, hi = 0;
        for (int i = 0; i < blockSize; ++i)
        {
            lo = std::min (lo, s[i]);
            hi = std::max (hi, s[i]);
        }
        if (lo < -limit || hi >= limit)
            fail (outOfRangeText);
    }

    // Decodes one channel's block into integers that fit bitsPerSample, or throws. A zero bit, a
    // 6-bit type and a flag for wasted low bits come first; the type then selects a constant,
    // plain samples, a fixed predictor or one with stored coefficients. Types 2 to 7 and 13 to 31
    // are refused.
    void readSubframe (int64_t* values, int blockSize, int bitsPerSample)
    {
        damageUnless (readBit() == 0);
        const int type = (int) readBits (6);
        int wasted = 0;
        if (readBit() == 1)
        {
            const uint64_t unary = readUnary();
            // At least one bit per sample must remain. A 16-bit subframe with unary 3 has 4 wasted
            // bits, is decoded at 12 bits and is multiplied by 16 at the end.
            damageUnless (unary + 1 < (uint64_t) bitsPerSample);
            wasted = (int) unary + 1;
        }
        const int bits = bitsPerSample - wasted;

        if (type == 0)
        {
            const int64_t value = readSigned (bits);
            std::fill (values, values + blockSize, value);
        }
        else if (type == 1)
        {
            for (int i = 0; i < blockSize; ++i)
                values[i] = readSigned (bits);
        }
        else if (type >= 8 && type <= 12)
        {
            const int order = type - 8;
            damageUnless (order <= blockSize);
            for (int i = 0; i < order; ++i)
                values[i] = readSigned (bits);
            readResidual (values, blockSize, order);
            restoreFixed (values, blockSize, order, bits);
        }
        else if (type >= 32)
        {
            // Types 32 to 63 carry orders 1 to 32, which matches both the size of coef and the
            // table in restoreLpc.
            const int order = type - 31;
            damageUnless (order <= blockSize);
            for (int i = 0; i < order; ++i)
                values[i] = readSigned (bits);
            const int precisionCode = (int) readBits (4);
            damageUnless (precisionCode != 15);
            const int shift = (int) readSigned (5);
            // A negative count would make the right shift in the prediction undefined.
            damageUnless (shift >= 0);
            int64_t coef[32];
            for (int j = 0; j < order; ++j)
                coef[j] = readSigned (precisionCode + 1);
            readResidual (values, blockSize, order);
            restoreLpc (values, blockSize, order, coef, shift, bits);
        }
        else
        {
            fail (damagedText);
        }

        if (wasted > 0)
        {
            for (int i = 0; i < blockSize; ++i)
                values[i] *= int64_t (1) << wasted;
            checkRange (values, blockSize, bitsPerSample);
        }
    }
};

namespace
{
    // The rate, channels and bits of each frame header must equal these; total decides when
    // decodeFrames stops.
    struct StreamInfo
    {
        uint32_t sampleRate = 0;
        int channels = 0;
        int bits = 0;
        int64_t total = 0;
    };

    struct FrameHeader
    {
        int blockSize = 0;
        uint32_t sampleRate = 0;
        int channels = 0;
        // 0 to 7 store the channels separately; 8 is left and side, 9 side and right, 10 mid and
        // side.
        int assignment = 0;
        int bits = 0;
    };

    // Walks the metadata blocks; answers the byte where the frames start.
    uint64_t readMetadata (const uint8_t* bytes, uint64_t length, StreamInfo& info)
    {
        uint64_t at = 4;
        for (int block = 0;; ++block)
        {
            if (block >= 1024)
                fail ("has too many metadata blocks");
            if (at + 4 > length)
                fail ("is truncated (metadata)");
            const bool last = (bytes[at] & 0x80) != 0;
            const int type = bytes[at] & 0x7F;
            const uint64_t size = ((uint64_t) bytes[at + 1] << 16) | ((uint64_t) bytes[at + 2] << 8) | bytes[at + 3];
            if (at + 4 + size > length)
                fail ("is truncated (metadata)");

            if (block == 0)
            {
                if (type != 0 || size != 34)
                    fail ("does not start with its stream information");
                // Covers just the 8 bytes that start 10 into the body; 20 + 3 + 5 + 36 bits use
                // them up exactly. Channels and bits are stored less one.
                BitReader reader { bytes + at + 4 + 10, 0, 8 * 8 };
                info.sampleRate = (uint32_t) reader.readBits (20);
                info.channels = (int) reader.readBits (3) + 1;
                info.bits = (int) reader.readBits (5) + 1;
                info.total = (int64_t) reader.readBits (36);
            }
            else if (type == 0)
            {
                fail ("has two stream information blocks");
            }

            at += 4 + size;
            if (last)
                return at;
        }
    }

    // Reads up to, but not including, the CRC-8. Extra block-size bytes follow the coded number
    // and extra rate bytes follow those, so the two chains below consume input and must keep their
    // order.
    FrameHeader readFrameHeader (BitReader& reader, const StreamInfo& info)
    {
        damageUnless (reader.readBits (14) == 0x3FFE);
        damageUnless (reader.readBit() == 0);
        reader.readBit();   // blocking strategy: the frame number is not used
        const int blockCode = (int) reader.readBits (4);
        const int rateCode = (int) reader.readBits (4);
        const int assignment = (int) reader.readBits (4);
        const int sizeCode = (int) reader.readBits (3);
        damageUnless (reader.readBit() == 0);

        // The first byte of the coded number tells its length: below 0x80 it stands alone, 0xE1
        // has 2 more bytes, and 0x80 to 0xBF or 0xFF count as damage. The value is dropped, but
        // its bytes have to be consumed.
        const auto first = (uint32_t) reader.readBits (8);
        int continuation = 0;
        if (first >= 0xC0 && first <= 0xDF) continuation = 1;
        else if (first >= 0xE0 && first <= 0xEF) continuation = 2;
        else if (first >= 0xF0 && first <= 0xF7) continuation = 3;
        else if (first >= 0xF8 && first <= 0xFB) continuation = 4;
        else if (first >= 0xFC && first <= 0xFD) continuation = 5;
        else if (first == 0xFE) continuation = 6;
        else damageUnless (first < 0x80);
        for (int i = 0; i < continuation; ++i)
            damageUnless ((reader.readBits (8) & 0xC0) == 0x80);

        FrameHeader header;
        damageUnless (blockCode != 0);
        // Codes 2 to 5 give 576 to 4608 and 8 to 15 give 256 to 32768; code 12 is 256 << 4 = 4096.
        // Codes 6 and 7 read the size less one from the stream, so the largest is 65536, equal to
        // maxBlockSize.
        if (blockCode == 1) header.blockSize = 192;
        else if (blockCode <= 5) header.blockSize = 576 << (blockCode - 2);
        else if (blockCode == 6) header.blockSize = (int) reader.readBits (8) + 1;
        else if (blockCode == 7) header.blockSize = (int) reader.readBits (16) + 1;
        else header.blockSize = 256 << (blockCode - 8);

        static const uint32_t rates[12] = { 0, 88200, 176400, 192000, 8000, 16000, 22050, 24000, 32000, 44100, 48000, 96000 };
        damageUnless (rateCode != 15);
        // Codes 12 to 14 read the rate in kHz, Hz and tens of Hz: 4410 under code 14 is 44100.
        if (rateCode == 0) header.sampleRate = info.sampleRate;
        else if (rateCode < 12) header.sampleRate = rates[rateCode];
        else if (rateCode == 12) header.sampleRate = (uint32_t) reader.readBits (8) * 1000;
        else if (rateCode == 13) header.sampleRate = (uint32_t) reader.readBits (16);
        else header.sampleRate = (uint32_t) reader.readBits (16) * 10;

        static const int sizes[8] = { 0, 8, 12, 0, 16, 20, 24, 32 };
        damageUnless (sizeCode != 3);
        header.bits = sizeCode == 0 ? info.bits : sizes[sizeCode];

        damageUnless (assignment <= 10);
        header.assignment = assignment;
        header.channels = assignment >= 8 ? 2 : assignment + 1;
        return header;
    }

    // Turns a stored pair back into left and right in place, and answers false when a result does
    // not fit. Assignments below 8 return before either pointer is read, which matters for mono,
    // where the work buffer has no second channel.
    bool decorrelate (int assignment, int64_t* left, int64_t* right, int blockSize, int bits)
    {
        switch (assignment)
        {
            case 8:  for (int i = 0; i < blockSize; ++i) right[i] = left[i] - right[i]; break;
            case 9:  for (int i = 0; i < blockSize; ++i) left[i] += right[i]; break;
            case 10:
                for (int i = 0; i < blockSize; ++i)
                {
                    const int64_t side = right[i];
                    // Mid was halved, and its lost low bit equals that of side, since a sum and a
                    // difference have the same parity. Left 5 and right 2 are stored as mid 3 and
                    // side 3: mid becomes 7, left (7 + 3) / 2 = 5 and right (7 - 3) / 2 = 2.
                    const int64_t mid = 2 * left[i] + (side & 1);
                    left[i] = (mid + side) >> 1;
                    right[i] = (mid - side) >> 1;
                }
                break;
            default: return true;
        }
        const int64_t limit = int64_t (1) << (bits - 1);
        for (const int64_t* channel : { left, right })
            for (int i = 0; i < blockSize; ++i)
                if (channel[i] < -limit || channel[i] >= limit)
                    return false;
        return true;
    }

    void writeOut (const int64_t* values, int count, int bits, float* dest, int stride)
    {
        // Moves the sample to the top of a 32-bit word so one scale serves every depth: 16384 in
        // 16 bits becomes 1073741824, which is 0.5.
        const int shift = 32 - bits;
        constexpr float scale = 1.0f / 2147483648.0f;
        for (int i = 0; i < count; ++i, dest += stride)
            *dest = (float) (int32_t) (uint32_t) ((uint64_t) values[i] << shift) * scale;
    }

    void emptyOut (DecodedAudio& out)
    {
        std::vector<float>().swap (out.samples);
        out.frames = 0;
        out.channels = 0;
    }

    // Decodes every frame into out; answers a returned (not thrown) failure text.
    juce::String decodeFrames (const uint8_t* bytes, uint64_t length, uint64_t start, const StreamInfo& info,
                               double deadline, DecodedAudio& out, bool lenient)
    {
        // Every subframe writes its whole block before it is read, so the buffer starts uninitialised.
        std::unique_ptr<int64_t[]> work (new int64_t[(size_t) info.channels * maxBlockSize]);
        BitReader reader { bytes, start * 8, length * 8 };
        int64_t written = 0;

        for (int64_t frame = 0; written < info.total; ++frame)
        {
            if (isClosing())
                return "was not decoded (the app is closing)";
            if (frame % 16 == 0 && juce::Time::getMillisecondCounterHiRes() > deadline)
                return "took too long to decode";

            const uint64_t frameStart = reader.position >> 3;
            const FrameHeader header = readFrameHeader (reader, info);
            // The channel count and block size also bound the work buffer: a frame with more
            // channels than the stream header states would run past it.
            if (header.sampleRate != info.sampleRate || header.bits != info.bits
                || header.channels != info.channels || header.blockSize > maxBlockSize)
                return mismatchText;

            const auto crc = (uint8_t) reader.readBits (8);
            // Covers the header without the CRC byte itself, hence the - 1, and is checked before
            // any subframe is decoded by these header values.
            damageUnless (crc == crc8 (bytes + frameStart, (size_t) ((reader.position >> 3) - 1 - frameStart)));

            for (int c = 0; c < header.channels; ++c)
            {
                // A difference of two samples needs one more bit: 32767 - (-32768) = 65535 does
                // not fit a signed 16-bit sample.
                const bool side = (header.assignment == 8 && c == 1) || (header.assignment == 9 && c == 0)
                               || (header.assignment == 10 && c == 1);
                reader.readSubframe (work.get() + (size_t) c * maxBlockSize, header.blockSize, header.bits + (side ? 1 : 0));
            }

            reader.readZeroPadding();
            const uint64_t frameEnd = reader.position >> 3;
            damageUnless (frameEnd + 2 <= length);
            const uint16_t stored = (uint16_t) ((bytes[frameEnd] << 8) | bytes[frameEnd + 1]);
            // Covers the frame from its sync bits through the padding. No sample of the frame
            // reaches out until this holds.
            damageUnless (stored == crc16 (bytes + frameStart, (size_t) (frameEnd - frameStart)));
            reader.position += 16;

            if (! decorrelate (header.assignment, work.get(), work.get() + maxBlockSize, header.blockSize, header.bits))
                fail (outOfRangeText);

            // Sample storage waits for a first frame that passes its checks, so a stream that only
            // claims to be long does not get it.
            if (frame == 0)
                out.samples.assign ((size_t) info.total * (size_t) out.channels, 0.0f);
            // The last block may run beyond the stated total, and the surplus is cut. Every
            // channel was decoded to consume its bits, but only the first out.channels are
            // written.
            const int count = (int) std::min<int64_t> (header.blockSize, info.total - written);
            for (int c = 0; c < out.channels; ++c)
                writeOut (work.get() + (size_t) c * maxBlockSize, count, header.bits,
                          out.samples.data() + (size_t) written * (size_t) out.channels + (size_t) c, out.channels);
            written += count;
        }

        if (! lenient && reader.position < reader.end)
            fail ("has bytes after its last frame");
        return {};
    }
}

juce::String decodeFlac (const uint8_t* bytes, uint64_t length, juce::int64 maxFrames, int maxChannels,
                         double deadline, DecodedAudio* out, bool lenient)
{
    jassert (out != nullptr);
    emptyOut (*out);
    juce::String result;
    try
    {
        // The marker, one block header and the 34-byte body make 4 + 4 + 34 = 42 bytes, the least
        // that can come before the frames.
        if (length < 42 || std::memcmp (bytes, "fLaC", 4) != 0)
            fail ("is not a FLAC file");

        StreamInfo info;
        const uint64_t start = readMetadata (bytes, length, info);
        if (info.total < 1 || info.total > maxFrames)
            fail ("does not say how long it is (total samples 0)");

        // Set before decodeFrames runs, because it sizes and interleaves the output by
        // out.channels.
        out->frames = (int32_t) info.total;
        out->channels = std::min (info.channels, maxChannels);
        out->sampleRate = info.sampleRate;
        result = decodeFrames (bytes, length, start, info, deadline, *out, lenient);
    }
    catch (const FlacFail& failure)
    {
        result = failure.text;
    }

    // Returned texts and caught throws meet here, so partial samples are dropped on either path.
    if (result.isNotEmpty())
        emptyOut (*out);
    return result;
}
}
