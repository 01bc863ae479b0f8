/* mp3dec: an MPEG-1, MPEG-2 and MPEG-2.5 Layer III frame decoder for WebAssembly.
 *
 * Freestanding C (no libc). The host places one whole frame at mp3_in() and calls mp3_decode(size);
 * the decoder keeps the bit reservoir, the overlap of the hybrid filterbank and the synthesis
 * history between calls, so frames must come in stream order. mp3_reset() starts a new stream.
 * Output: 16-bit little-endian samples interleaved by frame at mp3_pcm(); mp3_info() holds six
 * int32: bytes taken, channels, sample rate, samples per channel, bitrate in kbit/s, MPEG version.
 */

#include "mp3dec_tables.h"
#include "mp3dec_consts.h"

#ifdef __wasm_simd128__
#include <wasm_simd128.h>
#endif

typedef unsigned char u8;
typedef unsigned short u16;
typedef unsigned int u32;
typedef unsigned long long u64;

/* Each decoding stage stays a function of its own: the runtime's compiler allocates registers far
   better in several small functions than in one large one. */
#define STAGE __attribute__((noinline))

#define IN_CAP 4096
#define RES_MAX 2048 /* main data kept from earlier frames (the stream needs at most 511 bytes) */
#define STREAM_CAP 16384 /* reservoir buffer; its newest RES_MAX bytes move to the front when full */
#define HPOOL_SIZE 24576
#define SYNTH_SLOTS 64

static u8 inBuf[IN_CAP + 8] __attribute__((aligned(16)));
static short pcmBuf[1152 * 2] __attribute__((aligned(16)));
static int infoRec[6] __attribute__((aligned(16)));

/* ---------------------------------------------------------------------------------------------- */
/* Small numeric helpers, used only while building the tables. */

static double pi(void) { return 3.14159265358979323846; }

static double dsin(double x)
{
    double twoPi = 2.0 * pi();
    long long n = (long long)(x / twoPi);
    x -= (double)n * twoPi;
    if (x > pi()) x -= twoPi;
    if (x < -pi()) x += twoPi;
    double term = x, sum = x, x2 = x * x;
    for (int k = 1; k < 30; ++k) {
        term *= -x2 / (double)((2 * k) * (2 * k + 1));
        sum += term;
    }
    return sum;
}

static double dcos(double x) { return dsin(x + pi() / 2.0); }

static double dcbrt(double x)
{
    if (x <= 0.0) return 0.0;
    double y = 1.0; /* a start within a factor of two above the root: few steps */
    while (y * y * y < x) y *= 2.0;
    /* From above, Newton's steps fall towards the root; the first step that does not fall ends it
       (rounding can make the last steps alternate, which would never settle). */
    for (int i = 0; i < 200; ++i) {
        double next = y - (y * y * y - x) / (3.0 * y * y);
        if (!(next < y)) break;
        y = next;
    }
    return y;
}

/* 2^n as a float for whole n; 0 below the normal range. */
static float exp2i(int n)
{
    if (n < -126) return 0.0f;
    if (n > 127) n = 127;
    union { u32 u; float f; } v;
    v.u = (u32)(n + 127) << 23;
    return v.f;
}

/* Plain loops rather than memset and memcpy: the runtime makes each bulk memory instruction a call
   out of the module, which costs far more than these small copies. */
static void zeroFloats(float* p, int n)
{
    int i = 0;
#ifdef __wasm_simd128__
    for (; i + 4 <= n; i += 4) wasm_v128_store(p + i, wasm_f32x4_splat(0.0f));
#endif
    for (; i < n; ++i) p[i] = 0.0f;
}

/* Copies front to back, so dst may also lie below an overlapping src. */
static void copyBytes(u8* dst, const u8* src, int n)
{
    int i = 0;
#ifdef __wasm_simd128__
    for (; i + 16 <= n; i += 16) wasm_v128_store(dst + i, wasm_v128_load(src + i));
#endif
    for (; i < n; ++i) dst[i] = src[i];
}

/* ---------------------------------------------------------------------------------------------- */
/* Tables built once. */

static int tablesReady;
static float pow43[8207];
static float quarterPow[4]; /* 2^(k/4) */
static float imdctLongCos[18][20] __attribute__((aligned(16))); /* [input k][output i], 2 zero lanes */
static float imdctShortCos[6][6];
static float winLong[4][36];
static float winShort[12];
static float aliasCs[8], aliasCa[8];
#ifdef __wasm_simd128__
static float winLongImdct[4][36]; /* the long windows with the IMDCT's signs and output scale folded in */
#else
static float dctCoef[64]; /* 1 / (2 cos((2i+1) pi / 2n)) for n = 32, 16, 8, 4, 2 at offsets 0, 16, 24, 28, 30 */
#endif
static float isRatioL[7], isRatioR[7];

/* Huffman lookup: entries are leaves (length << 24 | 1 << 16 | x << 4 | y) or links (1 << 31 | bits << 24 | offset). */
static u32 hpool[HPOOL_SIZE];
static int hpoolTop;
static int htRoot[32], htRootBits[32];
static u8 quadA[64], quadB[64]; /* 6-bit lookups of the count1 tables: length << 4 | value */
static float quadValues[16][16][4] __attribute__((aligned(16))); /* [value][next 4 bits]: the four lines */

typedef struct {
    const u16* codes;
    const u8* lens;
    int count;
    int size; /* values of x and y per table side */
} CodeList;

static int buildLevel(const CodeList* cl, u32 prefix, int prefixLen, int bits)
{
    int off = hpoolTop;
    int size = 1 << bits;
    if (off + size > HPOOL_SIZE) return -1;
    hpoolTop += size;
    for (int i = 0; i < size; ++i) hpool[off + i] = 0;
    int subMax[256];
    for (int i = 0; i < size; ++i) subMax[i] = 0;
    for (int s = 0; s < cl->count; ++s) {
        int len = cl->lens[s];
        if (len <= prefixLen) continue;
        u32 code = cl->codes[s];
        if ((code >> (len - prefixLen)) != prefix) continue;
        int rem = len - prefixLen;
        u32 tail = code & ((1u << rem) - 1u);
        if (rem <= bits) {
            int first = (int)(tail << (bits - rem));
            int fill = 1 << (bits - rem);
            u32 sym = (u32)(((s / cl->size) << 4) | (s % cl->size));
            for (int i = 0; i < fill; ++i) hpool[off + first + i] = ((u32)rem << 24) | (1u << 16) | sym;
        } else {
            int idx = (int)(tail >> (rem - bits));
            if (rem - bits > subMax[idx]) subMax[idx] = rem - bits;
        }
    }
    for (int i = 0; i < size; ++i) {
        if (subMax[i] == 0) continue;
        int subBits = subMax[i] > 8 ? 8 : subMax[i];
        int sub = buildLevel(cl, (prefix << bits) | (u32)i, prefixLen + bits, subBits);
        if (sub < 0) return -1;
        hpool[off + i] = 0x80000000u | ((u32)subBits << 24) | (u32)sub;
    }
    return off;
}

static int buildTables(void)
{
    for (int i = 0; i < 8207; ++i) pow43[i] = (float)((double)i * dcbrt((double)i));
    quarterPow[0] = 1.0f;
    quarterPow[1] = 1.18920711500272106672f;
    quarterPow[2] = 1.41421356237309504880f;
    quarterPow[3] = 1.68179283050742908606f;

    for (int i = 0; i < 18; ++i) {
        int n = i < 9 ? i : i + 9; /* outputs 0..8 and 18..26; the rest follow by symmetry */
        for (int k = 0; k < 18; ++k)
            imdctLongCos[k][i] = (float)dcos(pi() / 72.0 * (double)(2 * n + 19) * (double)(2 * k + 1));
    }
    for (int i = 0; i < 6; ++i) {
        int n = i < 3 ? i : i + 3; /* outputs 0..2 and 6..8 */
        for (int k = 0; k < 6; ++k)
            imdctShortCos[i][k] = (float)dcos(pi() / 24.0 * (double)(2 * n + 7) * (double)(2 * k + 1));
    }
    for (int i = 0; i < 36; ++i) winLong[0][i] = (float)dsin(pi() / 36.0 * (i + 0.5));
    for (int i = 0; i < 18; ++i) winLong[1][i] = winLong[0][i];
    for (int i = 18; i < 24; ++i) winLong[1][i] = 1.0f;
    for (int i = 24; i < 30; ++i) winLong[1][i] = (float)dsin(pi() / 12.0 * (i - 18 + 0.5));
    for (int i = 30; i < 36; ++i) winLong[1][i] = 0.0f;
    for (int i = 0; i < 6; ++i) winLong[3][i] = 0.0f;
    for (int i = 6; i < 12; ++i) winLong[3][i] = (float)dsin(pi() / 12.0 * (i - 6 + 0.5));
    for (int i = 12; i < 18; ++i) winLong[3][i] = 1.0f;
    for (int i = 18; i < 36; ++i) winLong[3][i] = winLong[0][i];
    for (int i = 0; i < 36; ++i) winLong[2][i] = winLong[0][i];
    for (int i = 0; i < 12; ++i) winShort[i] = (float)dsin(pi() / 12.0 * (i + 0.5));

    for (int i = 0; i < 8; ++i) {
        double sq = __builtin_sqrt(1.0 + aliasC[i] * aliasC[i]);
        aliasCs[i] = (float)(1.0 / sq);
        aliasCa[i] = (float)(aliasC[i] / sq);
    }

#ifdef __wasm_simd128__
    /* Long IMDCT output n is +-d[idx(n)] / (2 cos((2 idx + 1) pi / 72)); see imdctLongLanes. */
    for (int b = 0; b < 4; ++b)
        for (int n = 0; n < 36; ++n) {
            int idx = n < 9 ? n + 9 : (n < 27 ? 26 - n : n - 27);
            double scale = 0.5 / dcos((2 * idx + 1) * pi() / 72.0);
            winLongImdct[b][n] = (float)((n < 9 ? scale : -scale) * winLong[b][n]);
        }
#else
    int off = 0;
    for (int n = 32; n >= 2; n /= 2) {
        for (int i = 0; i < n / 2; ++i)
            dctCoef[off + i] = (float)(1.0 / (2.0 * dcos((2 * i + 1) * pi() / (2.0 * n))));
        off += n / 2;
    }
#endif

    for (int p = 0; p < 7; ++p) {
        if (p == 6) {
            isRatioL[p] = 1.0f;
            isRatioR[p] = 0.0f;
            continue;
        }
        double t = dsin(p * pi() / 12.0) / dcos(p * pi() / 12.0);
        isRatioL[p] = (float)(t / (1.0 + t));
        isRatioR[p] = (float)(1.0 / (1.0 + t));
    }

    static const u16* const codeSets[] = {0, hc1, hc2, hc3, 0, hc5, hc6, hc7, hc8, hc9, hc10, hc11, hc12, hc13, 0, hc15, hc16, hc24};
    static const u8* const lenSets[] = {0, hl1, hl2, hl3, 0, hl5, hl6, hl7, hl8, hl9, hl10, hl11, hl12, hl13, 0, hl15, hl16, hl24};
    hpoolTop = 0;
    for (int t = 0; t < 32; ++t) {
        htRoot[t] = -1;
        htRootBits[t] = 0;
    }
    for (int t = 1; t < 32; ++t) {
        int set = t < 16 ? t : (t < 24 ? 16 : 17);
        if (!codeSets[set]) continue;
        if (t > 16 && t != 24) { /* shares the codes of table 16 or 24 */
            htRoot[t] = htRoot[t < 24 ? 16 : 24];
            htRootBits[t] = htRootBits[t < 24 ? 16 : 24];
            continue;
        }
        CodeList cl;
        cl.codes = codeSets[set];
        cl.lens = lenSets[set];
        cl.count = htSize[t] * htSize[t];
        cl.size = htSize[t];
        int maxLen = 0;
        for (int s = 0; s < cl.count; ++s)
            if (cl.lens[s] > maxLen) maxLen = cl.lens[s];
        int rootBits = maxLen > 8 ? 8 : maxLen;
        int root = buildLevel(&cl, 0, 0, rootBits);
        if (root < 0) return 0;
        htRoot[t] = root;
        htRootBits[t] = rootBits;
    }
    for (int v = 0; v < 16; ++v)
        for (int signs = 0; signs < 16; ++signs) {
            int used = 0;
            for (int k = 0; k < 4; ++k) {
                int nonzero = (v >> (3 - k)) & 1;
                int negative = nonzero && ((signs >> (3 - used)) & 1);
                quadValues[v][signs][k] = nonzero ? (negative ? -1.0f : 1.0f) : 0.0f;
                used += nonzero;
            }
        }
    for (int i = 0; i < 64; ++i) {
        quadA[i] = 0;
        quadB[i] = (u8)(4 << 4 | (15 - (i >> 2))); /* table B: four bits, each a value's complement */
    }
    for (int v = 0; v < 16; ++v) {
        int len = qlA[v];
        int first = qcA[v] << (6 - len);
        for (int i = 0; i < (1 << (6 - len)); ++i) quadA[first + i] = (u8)(len << 4 | v);
    }
    return 1;
}

/* ---------------------------------------------------------------------------------------------- */
/* Bit reader over main data stored back to front (see reverseMainData): a little-endian 64-bit load
   there holds the next eight stream bytes in big-endian order, so no byte swapping is needed. */

#define REV_SLACK 2048 /* room below the data for a damaged granule's overrun */
static u8 revBuf[REV_SLACK + RES_MAX + IN_CAP + 64] __attribute__((aligned(16)));

typedef struct {
    const u8* start; /* where byte 0 of the stream would be loaded from */
    const u8* p;     /* where the next unread byte would be loaded from */
    u64 acc;         /* valid bits at the top */
    int n;
} Bits;

/* Tops the reader up to at least 56 bits from one 64-bit load. The bits below the count already hold
   the stream's next bits, so OR-ing them in again changes nothing. */
static inline void bitsRefill(Bits* b)
{
    u64 w;
    __builtin_memcpy(&w, b->p, 8);
    b->acc |= w >> b->n;
    b->p -= (63 - b->n) >> 3;
    b->n |= 56;
}

static void bitsInit(Bits* b, const u8* start, int bitPos)
{
    b->start = start;
    b->p = start - (bitPos >> 3);
    b->acc = 0;
    b->n = 0;
    bitsRefill(b);
    int drop = bitPos & 7;
    b->acc <<= drop;
    b->n -= drop;
}

static inline u32 bitsPeek(const Bits* b, int k) { return (u32)(b->acc >> (64 - k)); }

static inline void bitsSkip(Bits* b, int k)
{
    b->acc <<= k;
    b->n -= k;
}

static inline u32 bitsGet(Bits* b, int k)
{
    if (k == 0) return 0;
    bitsRefill(b);
    u32 v = bitsPeek(b, k);
    bitsSkip(b, k);
    return v;
}

/* k (1..32) bits that a refill already made available. */
static inline u32 bitsTake(Bits* b, int k)
{
    u32 v = bitsPeek(b, k);
    bitsSkip(b, k);
    return v;
}

static inline int bitsPos(const Bits* b) { return (int)(b->start - b->p) * 8 - b->n; }

/* Plain reader for side information (never more than 32 bytes). */
typedef struct {
    const u8* data;
    int pos;
} SideBits;

/* k (1..25) bits; reads up to three bytes past them (the input buffer has room). */
static u32 sideGet(SideBits* s, int k)
{
    const u8* p = s->data + (s->pos >> 3);
    u32 w = (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3];
    int skip = s->pos & 7;
    s->pos += k;
    return (w << skip) >> (32 - k);
}

/* ---------------------------------------------------------------------------------------------- */
/* Stream state. */

typedef struct {
    int part23, bigValues, globalGain, sfCompress, winSwitch, blockType, mixed;
    int table[3], subGain[3], region0, region1, preflag, sfScale, count1Table;
} Granule;

static struct {
    u8 stream[STREAM_CAP + IN_CAP + 48];
    int resLen;
    float overlap[2][18][32] __attribute__((aligned(16))); /* [line][subband] */
    /* Synthesis slots, newest first from synthSlot: new slots go below it, and when the bottom is
       reached the 16 newest move to the top, so the 16 slots a window reads always lie in a row. */
    float synthV[2][SYNTH_SLOTS][64] __attribute__((aligned(16)));
    int synthSlot[2];
    int scfsi[2][4];
    u8 sfLong[2][22];     /* per channel; kept for scfsi across granules */
    u8 sfShort[2][13][3];
    u8 isMaxLong[22];     /* highest value of each band's scalefactor field (intensity positions, MPEG-2) */
    u8 isMaxShort[13];
    float xr[2][576];
    int nonzero[2];
    float hybrid[2][18][32] __attribute__((aligned(16)));
} st;

static const int bitrateTab[2][16] = {
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}};
static const int rateTab[3] = {44100, 48000, 32000};

/* ---------------------------------------------------------------------------------------------- */
/* Scalefactors. */

STAGE static void readScalefactorsMpeg1(Bits* b, const Granule* g, int ch, int gr)
{
    int slen1 = slen1Tab[g->sfCompress], slen2 = slen2Tab[g->sfCompress];
    if (g->winSwitch && g->blockType == 2) {
        int sfb = 0;
        if (g->mixed) {
            for (int i = 0; i < 8; ++i) st.sfLong[ch][i] = (u8)bitsGet(b, slen1);
            sfb = 3;
        }
        for (; sfb < 12; ++sfb) {
            int len = sfb < 6 ? slen1 : slen2;
            for (int w = 0; w < 3; ++w) st.sfShort[ch][sfb][w] = (u8)bitsGet(b, len);
        }
        for (int w = 0; w < 3; ++w) st.sfShort[ch][12][w] = 0;
        return;
    }
    static const int groupStart[5] = {0, 6, 11, 16, 21};
    for (int grp = 0; grp < 4; ++grp) {
        if (gr == 1 && st.scfsi[ch][grp]) continue;
        int len = grp < 2 ? slen1 : slen2;
        for (int sfb = groupStart[grp]; sfb < groupStart[grp + 1]; ++sfb) st.sfLong[ch][sfb] = (u8)bitsGet(b, len);
    }
    st.sfLong[ch][21] = 0;
}

STAGE static void readScalefactorsLsf(Bits* b, Granule* g, int ch, int intensityRight)
{
    int slen[4] = {0, 0, 0, 0};
    int caseIndex;
    int sfc = g->sfCompress;
    if (!intensityRight) {
        if (sfc < 400) {
            slen[0] = (sfc >> 4) / 5;
            slen[1] = (sfc >> 4) % 5;
            slen[2] = (sfc & 15) >> 2;
            slen[3] = sfc & 3;
            caseIndex = 0;
        } else if (sfc < 500) {
            sfc -= 400;
            slen[0] = (sfc >> 2) / 5;
            slen[1] = (sfc >> 2) % 5;
            slen[2] = sfc & 3;
            caseIndex = 1;
        } else {
            sfc -= 500;
            slen[0] = sfc / 3;
            slen[1] = sfc % 3;
            g->preflag = 1;
            caseIndex = 2;
        }
    } else {
        int isc = sfc >> 1;
        if (isc < 180) {
            slen[0] = isc / 36;
            slen[1] = (isc % 36) / 6;
            slen[2] = (isc % 36) % 6;
            caseIndex = 3;
        } else if (isc < 244) {
            isc -= 180;
            slen[0] = (isc % 64) >> 4;
            slen[1] = (isc % 16) >> 2;
            slen[2] = isc % 4;
            caseIndex = 4;
        } else {
            isc -= 244;
            slen[0] = isc / 3;
            slen[1] = isc % 3;
            caseIndex = 5;
        }
    }
    int kind = (g->winSwitch && g->blockType == 2) ? (g->mixed ? 2 : 1) : 0;
    const u8* counts = lsfPartition[caseIndex][kind];
    /* Values in stream order: long bands, then short bands three windows each. */
    u8 values[40];
    u8 maxes[40];
    int n = 0;
    for (int part = 0; part < 4; ++part) {
        for (int i = 0; i < counts[part] && n < 40; ++i) {
            values[n] = (u8)bitsGet(b, slen[part]);
            maxes[n] = (u8)((1 << slen[part]) - 1);
            ++n;
        }
    }
    for (int i = n; i < 40; ++i) values[i] = maxes[i] = 0;
    if (kind == 0) {
        for (int sfb = 0; sfb < 21; ++sfb) {
            st.sfLong[ch][sfb] = values[sfb];
            if (intensityRight) st.isMaxLong[sfb] = maxes[sfb];
        }
        st.sfLong[ch][21] = 0;
        if (intensityRight) st.isMaxLong[21] = st.isMaxLong[20];
        return;
    }
    int k = 0, sfb = 0;
    if (kind == 2) {
        for (; k < 6; ++k) {
            st.sfLong[ch][k] = values[k];
            if (intensityRight) st.isMaxLong[k] = maxes[k];
        }
        sfb = 3;
    }
    for (; sfb < 12; ++sfb) {
        for (int w = 0; w < 3; ++w, ++k) st.sfShort[ch][sfb][w] = values[k];
        if (intensityRight) st.isMaxShort[sfb] = maxes[k - 1];
    }
    for (int w = 0; w < 3; ++w) st.sfShort[ch][12][w] = 0;
    if (intensityRight) st.isMaxShort[12] = st.isMaxShort[11];
}

/* ---------------------------------------------------------------------------------------------- */
/* Huffman decoding of one granule's spectrum into xr as signed |v|^(4/3), the rest zero; answers the
   count of lines decoded. */

static inline int huffSymbol(Bits* b, int off, int nb)
{
    u32 e = hpool[off + (int)bitsPeek(b, nb)];
    while (__builtin_expect((e & 0x80000000u) != 0, 0)) { /* a longer code: its next level */
        bitsSkip(b, nb);
        off = (int)(e & 0xFFFFFFu);
        nb = (int)((e >> 24) & 15u);
        e = hpool[off + (int)bitsPeek(b, nb)];
    }
    bitsSkip(b, (int)((e >> 24) & 31u));
    return (int)(e & 0xFFu);
}

/* The bits of the float +-v^(4/3); a nonzero v takes its sign bit from the stream, without a branch. */
static inline u32 signedPow43(Bits* b, int v)
{
    union { float f; u32 u; } r;
    r.f = pow43[v];
    u32 has = v != 0;
    u32 sign = (u32)(b->acc >> 63) & has;
    b->acc <<= has;
    b->n -= (int)has;
    return r.u ^ (sign << 31);
}

/* One value pair as the bits of two floats, x in the low half. A refill must have left room for it. */
static inline __attribute__((always_inline)) u64 huffPair(Bits* b, int root, int rootBits, int linbits)
{
    int s = huffSymbol(b, root, rootBits);
    int x = s >> 4, y = s & 15;
    if (linbits && x == 15) x += (int)bitsTake(b, linbits);
    u32 fx = signedPow43(b, x);
    if (linbits && y == 15) y += (int)bitsTake(b, linbits);
    u32 fy = signedPow43(b, y);
    return (u64)fy << 32 | fx;
}

static inline void storePair(float* xr, u64 pair) { __builtin_memcpy(xr, &pair, 8); }

/* The value pairs of lines [i, end) with Huffman table t (none: zeros); answers end. */
STAGE static int decodePairs(Bits* reader, float* xr, int i, int end, int t)
{
    if (t == 0 || htRoot[t] < 0) {
        for (; i < end; ++i) xr[i] = 0.0f;
        return i;
    }
    Bits local = *reader; /* a copy whose address stays here, so the reader lives in registers */
    Bits* b = &local;
    int linbits = htLinbits[t];
    const int root = htRoot[t], rootBits = htRootBits[t];
    if (linbits) {
        for (; i < end; i += 2) {
            bitsRefill(b); /* 56 bits: a code of up to 19, both escapes and signs */
            storePair(xr + i, huffPair(b, root, rootBits, linbits));
        }
    } else {
        for (; i + 4 <= end; i += 4) {
            bitsRefill(b); /* 56 bits: two pairs of a code of up to 19 and two signs */
            u64 first = huffPair(b, root, rootBits, 0);
            storePair(xr + i, first);
            storePair(xr + i + 2, huffPair(b, root, rootBits, 0));
        }
        if (i < end) { /* region ends are even */
            bitsRefill(b);
            storePair(xr + i, huffPair(b, root, rootBits, 0));
            i += 2;
        }
    }
    *reader = local;
    return i;
}

/* One count1 quadruple into xr[i..i+3] (up to 10 bits, which a refill must have left): its code,
   then a sign bit for each nonzero value, in order. */
static inline __attribute__((always_inline)) void decodeQuad(Bits* b, const u8* quads, float* xr)
{
    int e = quads[bitsPeek(b, 6)];
    int v = e & 15;
    bitsSkip(b, e >> 4);
    const float* q = quadValues[v][bitsPeek(b, 4)];
    bitsSkip(b, __builtin_popcount((unsigned)v));
#ifdef __wasm_simd128__
    wasm_v128_store(xr, wasm_v128_load(q));
#else
    for (int k = 0; k < 4; ++k) xr[k] = q[k];
#endif
}

/* Count1 quadruples from line i while bits of the granule remain; zeros after them. Answers the
   count of lines decoded. */
STAGE static int decodeQuads(Bits* reader, float* xr, int i, int endBit, const u8* quads)
{
    Bits local = *reader;
    Bits* b = &local;
    for (;;) {
        bitsRefill(b); /* 56 bits: room for four quadruples */
        int nEnd = b->n - (endBit - bitsPos(b)); /* the granule ends when the count falls to nEnd */
        int k = 0;
        for (; k < 4 && i + 4 <= 576 && b->n > nEnd; ++k) {
            decodeQuad(b, quads, xr + i);
            if (b->n < nEnd) break; /* the last quadruple ran past the granule: dropped */
            i += 4;
        }
        if (k < 4) break;
    }
    zeroFloats(xr + i, 576 - i);
    *reader = local;
    return i;
}

static int decodeSpectrum(Bits* b, const Granule* g, int sfIndex, int endBit, float* xr)
{
    int big = g->bigValues * 2;
    if (big > 576) big = 576;
    int r1, r2;
    if (g->winSwitch) {
        r1 = (g->blockType == 2 && !g->mixed) ? sfbShort[sfIndex][3] * 3 : sfbLong[sfIndex][8];
        r2 = 576;
    } else {
        int a = g->region0 + 1, c = g->region0 + g->region1 + 2;
        r1 = sfbLong[sfIndex][a > 22 ? 22 : a];
        r2 = sfbLong[sfIndex][c > 22 ? 22 : c];
    }
    int i = 0;
    for (int region = 0; region < 3; ++region) {
        int end = region == 0 ? r1 : (region == 1 ? r2 : big);
        if (end > big) end = big;
        if (i < end) i = decodePairs(b, xr, i, end, g->table[region]);
    }
    return decodeQuads(b, xr, big, endBit, g->count1Table ? quadB : quadA);
}

/* ---------------------------------------------------------------------------------------------- */
/* Requantisation of st.xr[ch] in place (original order). Answers the count of lines that may be nonzero. */

static inline float gainOf(int e) /* 2^(e/4) */
{
    int q = e >> 2; /* floor */
    return exp2i(q) * quarterPow[e & 3];
}

/* xr[from..to) *= gain (lines past the decoded count are zero, so whole bands are scaled). */
static inline void scaleLines(float* xr, int from, int to, float gain)
{
    int i = from;
#ifdef __wasm_simd128__
    const v128_t g = wasm_f32x4_splat(gain);
    for (; i + 4 <= to; i += 4) wasm_v128_store(xr + i, wasm_f32x4_mul(wasm_v128_load(xr + i), g));
#endif
    for (; i < to; ++i) xr[i] *= gain;
}

STAGE static int requantize(const Granule* g, int ch, int sfIndex, int nz)
{
    float* xr = st.xr[ch];
    int mult = g->sfScale ? 4 : 2; /* in quarter steps per scalefactor unit */
    int base = g->globalGain - 210;
    int shortBlocks = g->winSwitch && g->blockType == 2;
    int longEnd = shortBlocks ? (g->mixed ? sfbShort[sfIndex][3] * 3 : 0) : 576;
    int sfb = 0;
    for (; sfb < 22; ++sfb) {
        int start = sfbLong[sfIndex][sfb], end = sfbLong[sfIndex][sfb + 1];
        if (start >= longEnd || start >= nz) break;
        if (end > longEnd) end = longEnd;
        int sf = st.sfLong[ch][sfb] + (g->preflag ? pretab[sfb] : 0);
        float gain = gainOf(base - mult * sf);
        scaleLines(xr, start, end, gain);
    }
    if (!shortBlocks) return nz;
    for (int s = g->mixed ? 3 : 0; s < 13; ++s) {
        int start = sfbShort[sfIndex][s], width = sfbShort[sfIndex][s + 1] - start;
        for (int w = 0; w < 3; ++w) {
            int first = start * 3 + w * width;
            if (first >= nz) return nz;
            float gain = gainOf(base - 8 * g->subGain[w] - mult * st.sfShort[ch][s][w]);
            scaleLines(xr, first, first + width, gain);
        }
    }
    return nz;
}

/* ---------------------------------------------------------------------------------------------- */
/* Stereo processing on the original order. */

static void intensityPair(float* l, float* r, int i, int pos, int lsf, int isScale)
{
    float kl, kr;
    if (!lsf) {
        kl = isRatioL[pos];
        kr = isRatioR[pos];
    } else {
        float io = isScale ? 0.70710678118654752f : 0.84089641525371454f;
        float k = 1.0f;
        int steps = (pos + 1) >> 1;
        for (int s = 0; s < steps; ++s) k *= io;
        if (pos == 0) {
            kl = kr = 1.0f;
        } else if (pos & 1) {
            kl = k;
            kr = 1.0f;
        } else {
            kl = 1.0f;
            kr = k;
        }
    }
    float v = l[i];
    l[i] = v * kl;
    r[i] = v * kr;
}

static void midSide(float* l, float* r, int from, int to)
{
    const float s = 0.70710678118654752f;
#ifdef __wasm_simd128__
    if ((from & 3) == 0) { /* whole groups of four: the lines past the end are zero */
        const v128_t sv = wasm_f32x4_splat(s);
        for (int i = from; i < to; i += 4) {
            v128_t m = wasm_v128_load(l + i), d = wasm_v128_load(r + i);
            wasm_v128_store(l + i, wasm_f32x4_mul(wasm_f32x4_add(m, d), sv));
            wasm_v128_store(r + i, wasm_f32x4_mul(wasm_f32x4_sub(m, d), sv));
        }
        return;
    }
#endif
    for (int i = from; i < to; ++i) {
        float m = l[i], d = r[i];
        l[i] = (m + d) * s;
        r[i] = (m - d) * s;
    }
}

STAGE static void stereo(const Granule* gr, int modeExt, int sfIndex, int lsf)
{
    float* l = st.xr[0];
    float* r = st.xr[1];
    int ms = modeExt & 2, is = modeExt & 1;
    int nz = st.nonzero[0] > st.nonzero[1] ? st.nonzero[0] : st.nonzero[1];
    if (!is) {
        if (ms) midSide(l, r, 0, nz);
        st.nonzero[0] = st.nonzero[1] = nz;
        return;
    }
    const Granule* g = &gr[1];
    int isScale = g->sfCompress & 1;
    u8 isUsed[576];
    for (int i = 0; i < 576; ++i) isUsed[i] = 0;
    if (g->winSwitch && g->blockType == 2) {
        for (int w = 0; w < 3; ++w) {
            /* the highest band of this window with right-channel values */
            int last = -1;
            for (int s = 12; s >= 0; --s) {
                int start = sfbShort[sfIndex][s], width = sfbShort[sfIndex][s + 1] - start;
                int first = start * 3 + w * width;
                for (int j = 0; j < width; ++j)
                    if (r[first + j] != 0.0f) {
                        last = s;
                        break;
                    }
                if (last >= 0) break;
            }
            int from = g->mixed && last < 3 ? 3 : last + 1;
            for (int s = from; s < 13; ++s) {
                int start = sfbShort[sfIndex][s], width = sfbShort[sfIndex][s + 1] - start;
                int first = start * 3 + w * width;
                int src = s == 12 ? 11 : s;
                int pos = st.sfShort[1][src][w];
                int illegal = lsf ? pos == st.isMaxShort[src] : pos >= 7;
                if (illegal) continue;
                for (int j = 0; j < width; ++j) {
                    intensityPair(l, r, first + j, pos, lsf, isScale);
                    isUsed[first + j] = 1;
                }
            }
        }
    } else {
        int lastLine = -1;
        for (int i = 575; i >= 0; --i)
            if (r[i] != 0.0f) {
                lastLine = i;
                break;
            }
        int from = 0; /* the first band wholly above the last right-channel value */
        while (from < 22 && sfbLong[sfIndex][from] <= lastLine) ++from;
        for (int s = from; s < 22; ++s) {
            int src = s == 21 ? 20 : s;
            int pos = st.sfLong[1][src];
            int illegal = lsf ? pos == st.isMaxLong[src] : pos >= 7;
            if (illegal) continue;
            for (int i = sfbLong[sfIndex][s]; i < sfbLong[sfIndex][s + 1]; ++i) {
                intensityPair(l, r, i, pos, lsf, isScale);
                isUsed[i] = 1;
            }
        }
    }
    if (ms) {
        const float s = 0.70710678118654752f;
        for (int i = 0; i < 576; ++i) {
            if (isUsed[i]) continue;
            float m = l[i], d = r[i];
            l[i] = (m + d) * s;
            r[i] = (m - d) * s;
        }
    }
    st.nonzero[0] = st.nonzero[1] = 576;
}

/* ---------------------------------------------------------------------------------------------- */
/* Reordering, alias reduction, IMDCT with overlap, frequency inversion. */

STAGE static void reorderShort(float* xr, const Granule* g, int sfIndex)
{
    float tmp[576];
    int s0 = g->mixed ? 3 : 0;
    int base = sfbShort[sfIndex][s0] * 3;
    for (int i = base; i < 576; ++i) tmp[i] = xr[i];
    for (int s = s0; s < 13; ++s) {
        int start = sfbShort[sfIndex][s], width = sfbShort[sfIndex][s + 1] - start;
        for (int w = 0; w < 3; ++w)
            for (int j = 0; j < width; ++j) xr[(start + j) * 3 + w] = tmp[start * 3 + w * width + j];
    }
}

STAGE static void antialias(float* xr, int subbands)
{
#ifdef __wasm_simd128__
    const v128_t cs0 = wasm_v128_load(aliasCs), cs1 = wasm_v128_load(aliasCs + 4);
    const v128_t ca0 = wasm_v128_load(aliasCa), ca1 = wasm_v128_load(aliasCa + 4);
    for (int sb = 1; sb < subbands; ++sb) {
        float* a = xr + sb * 18;
        /* lines 0..7 of this subband against lines 17..10 of the one below */
        v128_t up0 = wasm_v128_load(a), up1 = wasm_v128_load(a + 4);
        v128_t dn0 = wasm_v128_load(a - 4), dn1 = wasm_v128_load(a - 8);
        dn0 = wasm_i32x4_shuffle(dn0, dn0, 3, 2, 1, 0);
        dn1 = wasm_i32x4_shuffle(dn1, dn1, 3, 2, 1, 0);
        v128_t lo0 = wasm_f32x4_sub(wasm_f32x4_mul(dn0, cs0), wasm_f32x4_mul(up0, ca0));
        v128_t lo1 = wasm_f32x4_sub(wasm_f32x4_mul(dn1, cs1), wasm_f32x4_mul(up1, ca1));
        wasm_v128_store(a, wasm_f32x4_add(wasm_f32x4_mul(up0, cs0), wasm_f32x4_mul(dn0, ca0)));
        wasm_v128_store(a + 4, wasm_f32x4_add(wasm_f32x4_mul(up1, cs1), wasm_f32x4_mul(dn1, ca1)));
        wasm_v128_store(a - 4, wasm_i32x4_shuffle(lo0, lo0, 3, 2, 1, 0));
        wasm_v128_store(a - 8, wasm_i32x4_shuffle(lo1, lo1, 3, 2, 1, 0));
    }
#else
    for (int sb = 1; sb < subbands; ++sb) {
        float* a = xr + sb * 18;
        for (int i = 0; i < 8; ++i) {
            float bu = a[-1 - i], bd = a[i];
            a[-1 - i] = bu * aliasCs[i] - bd * aliasCa[i];
            a[i] = bd * aliasCs[i] + bu * aliasCa[i];
        }
    }
#endif
}

#ifdef __wasm_simd128__
/* out[m] = sum_q v[q] cos((2m + 1) q pi / 18) for m < 9; the sums for m and 8 - m share their even
   and odd halves. */
static inline __attribute__((always_inline)) void cos9Lanes(const v128_t* v, v128_t* out)
{
#pragma clang loop unroll(full)
    for (int m = 0; m < 4; ++m) {
        v128_t ev = v[0], od = wasm_f32x4_mul(v[1], wasm_f32x4_splat(dct9Cos[m][1]));
#pragma clang loop unroll(full)
        for (int q = 2; q < 9; q += 2) ev = wasm_f32x4_add(ev, wasm_f32x4_mul(v[q], wasm_f32x4_splat(dct9Cos[m][q])));
#pragma clang loop unroll(full)
        for (int q = 3; q < 9; q += 2) od = wasm_f32x4_add(od, wasm_f32x4_mul(v[q], wasm_f32x4_splat(dct9Cos[m][q])));
        out[m] = wasm_f32x4_add(ev, od);
        out[8 - m] = wasm_f32x4_sub(ev, od);
    }
    out[4] = wasm_f32x4_add(wasm_f32x4_sub(wasm_f32x4_add(wasm_f32x4_sub(v[0], v[2]), v[4]), v[6]), v[8]);
}

/* Lane k of w in every lane. */
static inline __attribute__((always_inline)) v128_t splatLane(v128_t w, int k)
{
    switch (k) {
    case 0: return wasm_i32x4_shuffle(w, w, 0, 0, 0, 0);
    case 1: return wasm_i32x4_shuffle(w, w, 1, 1, 1, 1);
    case 2: return wasm_i32x4_shuffle(w, w, 2, 2, 2, 2);
    default: return wasm_i32x4_shuffle(w, w, 3, 3, 3, 3);
    }
}

/* Long-block IMDCT, windowing, overlap-add and frequency inversion of four subbands from sb, one per
   lane. The 36 outputs are +-c[idx(n)] with c the 18-point DCT-IV of the lines; 2 cos((2m + 1) pi / 72)
   c[m] = d[m] = sum_k (x[k] + x[k - 1]) cos((2m + 1) k pi / 36), whose even and odd k give two 9-point
   cosine sums. The signs and the 1 / (2 cos) go with the window. */
STAGE static void imdctLongLanes(int ch, const float* xr, int sb, const float* win)
{
    v128_t x[18];
    for (int c = 0; c < 5; ++c) {
        int off = c < 4 ? 4 * c : 14;
        const float* r = xr + sb * 18 + off;
        v128_t r0 = wasm_v128_load(r), r1 = wasm_v128_load(r + 18), r2 = wasm_v128_load(r + 36), r3 = wasm_v128_load(r + 54);
        v128_t t0 = wasm_i32x4_shuffle(r0, r1, 0, 4, 1, 5), t1 = wasm_i32x4_shuffle(r0, r1, 2, 6, 3, 7);
        v128_t t2 = wasm_i32x4_shuffle(r2, r3, 0, 4, 1, 5), t3 = wasm_i32x4_shuffle(r2, r3, 2, 6, 3, 7);
        if (c < 4) {
            x[off] = wasm_i32x4_shuffle(t0, t2, 0, 1, 4, 5);
            x[off + 1] = wasm_i32x4_shuffle(t0, t2, 2, 3, 6, 7);
        }
        x[off + 2] = wasm_i32x4_shuffle(t1, t3, 0, 1, 4, 5);
        x[off + 3] = wasm_i32x4_shuffle(t1, t3, 2, 3, 6, 7);
    }
    for (int k = 17; k > 0; --k) x[k] = wasm_f32x4_add(x[k], x[k - 1]);
    v128_t e[9], z[9], ce[9], co[9];
    for (int q = 0; q < 9; ++q) e[q] = x[2 * q];
    z[0] = x[1];
    for (int q = 1; q < 9; ++q) z[q] = wasm_f32x4_add(x[2 * q + 1], x[2 * q - 1]);
    cos9Lanes(e, ce);
    cos9Lanes(z, co);
    v128_t d[18];
    for (int m = 0; m < 9; ++m) {
        v128_t o = wasm_f32x4_mul(co[m], wasm_f32x4_splat(dct9Odd[m]));
        d[m] = wasm_f32x4_add(ce[m], o);
        d[17 - m] = wasm_f32x4_sub(ce[m], o);
    }
    v128_t w[9]; /* the window, four values a load */
#pragma clang loop unroll(full)
    for (int k = 0; k < 9; ++k) w[k] = wasm_v128_load(win + 4 * k);
    const v128_t flip = wasm_i32x4_make(0, (int)0x80000000, 0, (int)0x80000000);
    float* prev = &st.overlap[ch][0][sb];
    float* out = &st.hybrid[ch][0][sb];
#pragma clang loop unroll(full)
    for (int n = 0; n < 18; ++n) {
        int idx = n < 9 ? n + 9 : 26 - n;
        v128_t y = wasm_f32x4_add(wasm_f32x4_mul(d[idx], splatLane(w[n >> 2], n & 3)), wasm_v128_load(prev + 32 * n));
        wasm_v128_store(out + 32 * n, (n & 1) ? wasm_v128_xor(y, flip) : y);
    }
#pragma clang loop unroll(full)
    for (int n = 18; n < 36; ++n) {
        int idx = n < 27 ? 26 - n : n - 27;
        wasm_v128_store(prev + 32 * (n - 18), wasm_f32x4_mul(d[idx], splatLane(w[n >> 2], n & 3)));
    }
}

/* Four subbands from sb with nothing new: the overlap alone, frequency-inverted, and cleared. */
STAGE static void overlapOnlyLanes(int ch, int sb)
{
    const v128_t flip = wasm_i32x4_make(0, (int)0x80000000, 0, (int)0x80000000);
    const v128_t zero = wasm_f32x4_splat(0.0f);
    for (int n = 0; n < 18; ++n) {
        v128_t y = wasm_v128_load(&st.overlap[ch][n][sb]);
        wasm_v128_store(&st.hybrid[ch][n][sb], (n & 1) ? wasm_v128_xor(y, flip) : y);
        wasm_v128_store(&st.overlap[ch][n][sb], zero);
    }
}
#endif

static void imdctLong(const float* x, float* y /* 36 */)
{
    float t[20] __attribute__((aligned(16)));
#ifdef __wasm_simd128__
    v128_t t0 = wasm_f32x4_splat(0.0f), t1 = t0, t2 = t0, t3 = t0, t4 = t0;
    for (int k = 0; k < 18; ++k) {
        const float* c = imdctLongCos[k];
        v128_t vv = wasm_f32x4_splat(x[k]);
        t0 = wasm_f32x4_add(t0, wasm_f32x4_mul(vv, wasm_v128_load(c)));
        t1 = wasm_f32x4_add(t1, wasm_f32x4_mul(vv, wasm_v128_load(c + 4)));
        t2 = wasm_f32x4_add(t2, wasm_f32x4_mul(vv, wasm_v128_load(c + 8)));
        t3 = wasm_f32x4_add(t3, wasm_f32x4_mul(vv, wasm_v128_load(c + 12)));
        t4 = wasm_f32x4_add(t4, wasm_f32x4_mul(vv, wasm_v128_load(c + 16)));
    }
    wasm_v128_store(t, t0);
    wasm_v128_store(t + 4, t1);
    wasm_v128_store(t + 8, t2);
    wasm_v128_store(t + 12, t3);
    wasm_v128_store(t + 16, t4);
#else
    for (int i = 0; i < 18; ++i) t[i] = 0.0f;
    for (int k = 0; k < 18; ++k) {
        const float* c = imdctLongCos[k];
        float v = x[k];
        if (v == 0.0f) continue;
        for (int i = 0; i < 18; ++i) t[i] += v * c[i];
    }
#endif
    for (int i = 0; i < 9; ++i) {
        y[i] = t[i];
        y[17 - i] = -t[i];
        y[18 + i] = t[9 + i];
        y[35 - i] = t[9 + i];
    }
}

static void imdctShortBlock(const float* x, float* z /* 36 */)
{
    for (int i = 0; i < 36; ++i) z[i] = 0.0f;
    for (int w = 0; w < 3; ++w) {
        float in[6], t[6], y[12];
        for (int k = 0; k < 6; ++k) in[k] = x[3 * k + w];
        for (int i = 0; i < 6; ++i) {
            float s = 0.0f;
            for (int k = 0; k < 6; ++k) s += in[k] * imdctShortCos[i][k];
            t[i] = s;
        }
        /* y[5 - i] = -y[i] for i < 3; y[15 - i] = y[i] for 6 <= i < 9 */
        for (int i = 0; i < 3; ++i) {
            y[i] = t[i];
            y[5 - i] = -t[i];
            y[6 + i] = t[3 + i];
            y[11 - i] = t[3 + i];
        }
        for (int i = 0; i < 12; ++i) z[6 + 6 * w + i] += y[i] * winShort[i];
    }
}

STAGE static void hybrid(int ch, const Granule* g, int nz)
{
    float* xr = st.xr[ch];
    int shortBlocks = g->winSwitch && g->blockType == 2;
    int longSubbands = shortBlocks ? (g->mixed ? 2 : 0) : 32;
    int active = (nz + 17) / 18;
    if (active > 32) active = 32;
    if (longSubbands > 0) {
        int aliasBands = longSubbands < active + 1 ? longSubbands : active + 1;
        if (aliasBands > 32) aliasBands = 32;
        antialias(xr, aliasBands);
        if (active < aliasBands) active = aliasBands;
    }
    int bt = g->winSwitch ? g->blockType : 0;
#ifdef __wasm_simd128__
    if (!shortBlocks) {
        int sb = 0;
        for (; sb < active; sb += 4) imdctLongLanes(ch, xr, sb, winLongImdct[bt]);
        for (; sb < 32; sb += 4) overlapOnlyLanes(ch, sb);
        return;
    }
#endif
    /* The line loops stay scalar: clang 14 vectorises these strided loops into wrong wasm. */
    for (int sb = 0; sb < 32; ++sb) {
        if (sb >= active) {
#pragma clang loop vectorize(disable)
            for (int i = 0; i < 18; ++i) {
                st.hybrid[ch][i][sb] = st.overlap[ch][i][sb];
                st.overlap[ch][i][sb] = 0.0f;
            }
        } else {
            float y[36];
            if (sb < longSubbands) {
                imdctLong(xr + sb * 18, y);
                const float* w = winLong[sb < 2 && shortBlocks ? 0 : bt];
                for (int i = 0; i < 36; ++i) y[i] *= w[i];
            } else {
                imdctShortBlock(xr + sb * 18, y);
            }
#pragma clang loop vectorize(disable)
            for (int i = 0; i < 18; ++i) {
                st.hybrid[ch][i][sb] = y[i] + st.overlap[ch][i][sb];
                st.overlap[ch][i][sb] = y[18 + i];
            }
        }
        if (sb & 1)
            for (int i = 1; i < 18; i += 2) st.hybrid[ch][i][sb] = -st.hybrid[ch][i][sb];
    }
}

/* ---------------------------------------------------------------------------------------------- */
/* Polyphase synthesis. */

/* Moves the 16 newest synthesis slots of a channel, from `from`, to the top; answers their new start. */
static int moveSlotsUp(int ch, int from)
{
    copyBytes((u8*)st.synthV[ch][SYNTH_SLOTS - 16], (const u8*)st.synthV[ch][from], 16 * 64 * sizeof(float));
    return SYNTH_SLOTS - 16;
}

#ifdef __wasm_simd128__
#define REV4(q) wasm_i32x4_shuffle(q, q, 3, 2, 1, 0)

/* The runtime's compiler keeps loads and stores in program order but computes every other value
   just before the first store that needs it, so loaded values pile up in registers and spill to
   the stack. Storing a running result here makes it computed at this point instead. */
static volatile v128_t pinSink;
#define PIN(x) (pinSink = (x))

static inline __attribute__((always_inline)) void transpose4(v128_t r0, v128_t r1, v128_t r2, v128_t r3, v128_t* o)
{
    v128_t t0 = wasm_i32x4_shuffle(r0, r1, 0, 4, 1, 5), t1 = wasm_i32x4_shuffle(r0, r1, 2, 6, 3, 7);
    v128_t t2 = wasm_i32x4_shuffle(r2, r3, 0, 4, 1, 5), t3 = wasm_i32x4_shuffle(r2, r3, 2, 6, 3, 7);
    o[0] = wasm_i32x4_shuffle(t0, t2, 0, 1, 4, 5);
    o[1] = wasm_i32x4_shuffle(t0, t2, 2, 3, 6, 7);
    o[2] = wasm_i32x4_shuffle(t1, t3, 0, 1, 4, 5);
    o[3] = wasm_i32x4_shuffle(t1, t3, 2, 3, 6, 7);
}

/* DCT-II in place on four independent rows, one per lane: x[k] = sum_i x[i] cos((2i + 1) k pi / 2n), by
   even/odd splitting into two halves of n / 2 (fixed sizes, so each level unrolls to constants). */
#define DEFINE_DCT_LANES(n, half)                                                                      \
    static inline __attribute__((always_inline)) void dctLanes##n(v128_t* x, const float* coef)      \
    {                                                                                                  \
        v128_t a[n / 2], b[n / 2];                                                                     \
        _Pragma("clang loop unroll(full)") for (int i = 0; i < n / 2; ++i)                             \
        {                                                                                              \
            a[i] = wasm_f32x4_add(x[i], x[n - 1 - i]);                                                 \
            b[i] = wasm_f32x4_mul(wasm_f32x4_sub(x[i], x[n - 1 - i]), wasm_f32x4_splat(coef[i]));     \
        }                                                                                              \
        half(a, coef + n / 2);                                                                         \
        half(b, coef + n / 2);                                                                         \
        _Pragma("clang loop unroll(full)") for (int k = 0; k < n / 2; ++k) x[2 * k] = a[k];           \
        _Pragma("clang loop unroll(full)") for (int k = 0; k < n / 2 - 1; ++k) x[2 * k + 1] =          \
            wasm_f32x4_add(b[k], b[k + 1]);                                                            \
        x[n - 1] = b[n / 2 - 1];                                                                       \
    }

static inline __attribute__((always_inline)) void dctLanes1(v128_t* x, const float* coef)
{
    (void)x;
    (void)coef;
}
DEFINE_DCT_LANES(2, dctLanes1)
DEFINE_DCT_LANES(4, dctLanes2)
DEFINE_DCT_LANES(8, dctLanes4)
DEFINE_DCT_LANES(16, dctLanes8)
DEFINE_DCT_LANES(32, dctLanes16)

/* The synthesis slots of count (2..4) sample times from t of one channel, newest last, into the ring
   below slot base: X[m] = sum_k s[k] cos(m (2k + 1) pi / 64), four times at once. A slot keeps X[0..31]
   and then X[31..0]; the windowing's V[n] = cos((16 + n)(2k + 1) pi / 64) sums are X[n + 16] for n < 16,
   0 at 16, -X[48 - n] up to 47 and -X[n - 48] after. */
static inline __attribute__((always_inline)) void matrixingFixed(int ch, int t, int count, int base)
{
    v128_t x[32];
    const float* r0 = st.hybrid[ch][t];
    const float* r1 = st.hybrid[ch][t + 1];
    const float* r2 = st.hybrid[ch][t + (count > 2 ? 2 : 1)];
    const float* r3 = st.hybrid[ch][t + (count > 3 ? 3 : 1)];
    for (int k = 0; k < 32; k += 4)
        transpose4(wasm_v128_load(r0 + k), wasm_v128_load(r1 + k), wasm_v128_load(r2 + k), wasm_v128_load(r3 + k), x + k);
    dctLanes32(x, dctCoefK);
#pragma clang loop unroll(full)
    for (int m = 0; m < 32; m += 4) {
        v128_t u[4];
        transpose4(x[m], x[m + 1], x[m + 2], x[m + 3], u);
#pragma clang loop unroll(full)
        for (int l = 0; l < count; ++l) {
            float* v = st.synthV[ch][base - 1 - l];
            wasm_v128_store(v + m, u[l]);
            wasm_v128_store(v + 60 - m, REV4(u[l]));
        }
    }
}

/* count is 4, or 2 for a granule's last two sample times; each has its own straight-line code. */
STAGE static void matrixingLanes(int ch, int t, int count, int base)
{
    if (count == 4)
        matrixingFixed(ch, t, 4, base);
    else
        matrixingFixed(ch, t, 2, base);
}
#else
/* DCT-II in place: x[k] = sum_i x[i] cos((2i + 1) k pi / 2n), by even/odd splitting into two
   halves of n / 2 (fixed sizes, so each level unrolls). */
#define DEFINE_DCT(n, half)                                                                  \
    static inline __attribute__((always_inline)) void dct##n(float* x, const float* coef)   \
    {                                                                                        \
        float a[n / 2], b[n / 2];                                                            \
        for (int i = 0; i < n / 2; ++i) {                                                    \
            a[i] = x[i] + x[n - 1 - i];                                                      \
            b[i] = (x[i] - x[n - 1 - i]) * coef[i];                                          \
        }                                                                                    \
        half(a, coef + n / 2);                                                               \
        half(b, coef + n / 2);                                                               \
        for (int k = 0; k < n / 2; ++k) x[2 * k] = a[k];                                     \
        for (int k = 0; k < n / 2 - 1; ++k) x[2 * k + 1] = b[k] + b[k + 1];                  \
        x[n - 1] = b[n / 2 - 1];                                                             \
    }

static inline void dct1(float* x, const float* coef)
{
    (void)x;
    (void)coef;
}
DEFINE_DCT(2, dct1)
DEFINE_DCT(4, dct2)
DEFINE_DCT(8, dct4)
DEFINE_DCT(16, dct8)
DEFINE_DCT(32, dct16)

#endif

#ifndef __wasm_simd128__
static inline short toPcm(float v)
{
    float s = __builtin_rintf(v * 32768.0f);
    s = s < -32768.0f ? -32768.0f : s;
    s = s > 32767.0f ? 32767.0f : s;
    return (short)(int)s;
}
#endif

#ifdef __wasm_simd128__
#define WIN(idx) ((idx) < 512 ? synthD[idx] : 0.0f)
#define WIN4(base, step) wasm_f32x4_make(WIN(base), WIN((base) + (step)), WIN((base) + 2 * (step)), WIN((base) + 3 * (step)))

/* The 32 windowed sums of one channel after a new slot, as eight vectors in output order. Output j and
   32 - j read the same X values (X[16 + j] of the even slots, X[16 - j] of the odd ones) with other window
   coefficients, so each load serves two outputs; output 16 reads X[0] of the odd slots alone. */
STAGE static void windowSlot(int ch, int slot, v128_t* o)
{
    v128_t hi[4];
    const float* v = st.synthV[ch][slot];
#pragma clang loop unroll(full)
    for (int k = 0; k < 4; ++k) {
        v128_t lo = wasm_f32x4_splat(0.0f), up = lo;
#pragma clang loop unroll(full)
        for (int i = 0; i < 8; ++i) {
            v128_t p = wasm_v128_load(v + 64 * (2 * i) + 16 + 4 * k);
            v128_t q = wasm_v128_load(v + 64 * (2 * i + 1) + 47 + 4 * k);
            lo = wasm_f32x4_add(lo, wasm_f32x4_sub(wasm_f32x4_mul(p, WIN4(64 * i + 4 * k, 1)), wasm_f32x4_mul(q, WIN4(64 * i + 32 + 4 * k, 1))));
            up = wasm_f32x4_sub(up, wasm_f32x4_add(wasm_f32x4_mul(p, WIN4(64 * i + 32 - 4 * k, -1)), wasm_f32x4_mul(q, WIN4(64 * i + 64 - 4 * k, -1))));
            PIN(lo);
            PIN(up);
        }
        o[k] = lo;
        hi[k] = up; /* outputs 32 - 4k .. 29 - 4k (the first lane of hi[0] is not an output) */
    }
    float mid = 0.0f;
#pragma clang loop unroll(full)
    for (int i = 0; i < 8; ++i) mid -= v[64 * (2 * i + 1)] * synthD[64 * i + 48];
    o[4] = wasm_f32x4_replace_lane(wasm_i32x4_shuffle(hi[3], hi[3], 0, 3, 2, 1), 0, mid);
    o[5] = wasm_i32x4_shuffle(hi[3], hi[2], 0, 7, 6, 5);
    o[6] = wasm_i32x4_shuffle(hi[2], hi[1], 0, 7, 6, 5);
    o[7] = wasm_i32x4_shuffle(hi[1], hi[0], 0, 7, 6, 5);
}

/* Four sums scaled to 16 bits, clamped, and rounded to nearest even by adding 1.5 * 2^23, which
   leaves the integer in the low mantissa bits. A NaN clamps to the top. */
static inline v128_t toPcm4(v128_t a)
{
    v128_t s = wasm_f32x4_mul(a, wasm_f32x4_splat(32768.0f));
    s = wasm_f32x4_pmax(wasm_f32x4_splat(-32768.0f), wasm_f32x4_pmin(wasm_f32x4_splat(32767.0f), s));
    return wasm_i32x4_sub(wasm_f32x4_add(s, wasm_f32x4_splat(12582912.0f)), wasm_i32x4_splat(0x4B400000));
}

/* Eight sums to 16-bit samples. */
static inline v128_t toPcm8(v128_t a, v128_t b) { return wasm_i16x8_narrow_i32x4(toPcm4(a), toPcm4(b)); }

/* The 18 sample times of one granule: slots four times at a time, then the windowed samples. */
STAGE static void synthesizeGranule(int nch, short* out)
{
    for (int t = 0; t < 18; t += 4) {
        int count = 18 - t < 4 ? 18 - t : 4;
        int base = st.synthSlot[0];
        if (base < count) {
            moveSlotsUp(1, base);
            base = moveSlotsUp(0, base);
        }
        for (int c = 0; c < nch; ++c) matrixingLanes(c, t, count, base);
        for (int l = 0; l < count; ++l) {
            int slot = base - 1 - l;
            short* o = out + (t + l) * 32 * nch;
            v128_t a[8], b[8];
            windowSlot(0, slot, a);
            if (nch == 1) {
                for (int j = 0; j < 4; ++j) wasm_v128_store(o + 8 * j, toPcm8(a[2 * j], a[2 * j + 1]));
                continue;
            }
            windowSlot(1, slot, b);
            for (int j = 0; j < 4; ++j) {
                v128_t pl = toPcm8(a[2 * j], a[2 * j + 1]), pr = toPcm8(b[2 * j], b[2 * j + 1]);
                wasm_v128_store(o + 16 * j, wasm_i16x8_shuffle(pl, pr, 0, 8, 1, 9, 2, 10, 3, 11));
                wasm_v128_store(o + 16 * j + 8, wasm_i16x8_shuffle(pl, pr, 4, 12, 5, 13, 6, 14, 7, 15));
            }
        }
        st.synthSlot[0] = st.synthSlot[1] = base - count;
    }
}
#else
static void synthesize(int ch, const float* in, short* out, int stride)
{
    int slot = st.synthSlot[ch];
    if (slot < 1) slot = moveSlotsUp(ch, slot);
    st.synthSlot[ch] = --slot;
    float* v = st.synthV[ch][slot];
    float x[32];
    for (int i = 0; i < 32; ++i) x[i] = in[i];
    dct32(x, dctCoef);
    for (int i = 0; i < 16; ++i) v[i] = x[i + 16];
    v[16] = 0.0f;
    for (int i = 17; i < 48; ++i) v[i] = -x[48 - i];
    for (int i = 48; i < 64; ++i) v[i] = -x[i - 48];
    const float* a[8];
    const float* b[8];
    for (int i = 0; i < 8; ++i) {
        a[i] = st.synthV[ch][slot + 2 * i];
        b[i] = st.synthV[ch][slot + 2 * i + 1] + 32;
    }
    for (int j = 0; j < 32; ++j) {
        float acc = 0.0f;
        for (int i = 0; i < 8; ++i) acc += a[i][j] * synthD[64 * i + j] + b[i][j] * synthD[64 * i + 32 + j];
        out[j * stride] = toPcm(acc);
    }
}
#endif

/* ---------------------------------------------------------------------------------------------- */
/* Interface. */

int mp3_abi(void) { return 1; }
int mp3_in(void) { return (int)(unsigned long)inBuf; }
int mp3_in_cap(void) { return IN_CAP; }
int mp3_pcm(void) { return (int)(unsigned long)pcmBuf; }
int mp3_info(void) { return (int)(unsigned long)infoRec; }

void mp3_reset(void)
{
    if (!tablesReady) tablesReady = buildTables() ? 1 : -1;
    st.resLen = 0;
    for (int c = 0; c < 2; ++c) {
        zeroFloats(&st.overlap[c][0][0], 32 * 18);
        zeroFloats(&st.synthV[c][0][0], SYNTH_SLOTS * 64);
        st.synthSlot[c] = SYNTH_SLOTS - 16;
    }
}

/* Appends this frame's main data to the reservoir; when the buffer fills, its newest RES_MAX bytes
   move to the front. */
STAGE static void keepReservoir(const u8* mainData, int mainLen)
{
    copyBytes(st.stream + st.resLen, mainData, mainLen);
    int total = st.resLen + mainLen;
    if (total > STREAM_CAP) {
        copyBytes(st.stream, st.stream + total - RES_MAX, RES_MAX);
        total = RES_MAX;
    }
    st.resLen = total;
}

/* Stores n bytes of main data back to front in revBuf: byte i lands where a 64-bit load at
   (answer - i) holds bytes i..i+7 with byte i on top. Reads up to 15 bytes past n. */
static const u8* reverseMainData(const u8* data, int n)
{
    u8* end = revBuf + REV_SLACK + n; /* byte i goes to end - 1 - i */
    for (int i = 0; i < n; i += 16) {
#ifdef __wasm_simd128__
        v128_t v = wasm_v128_load(data + i);
        wasm_v128_store(end - 16 - i, wasm_i8x16_shuffle(v, v, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
#else
        for (int k = 0; k < 16; ++k) end[-16 - i + k] = data[i + 15 - k];
#endif
    }
    return end - 8;
}

int mp3_decode(int size)
{
    for (int i = 0; i < 6; ++i) infoRec[i] = 0;
    if (tablesReady == 0) mp3_reset();
    if (tablesReady < 0 || size < 4 || size > IN_CAP) return 0;
    const u8* h = inBuf;
    if (h[0] != 0xFF || h[1] < 0xE0) return 0;
    int versionBits = (h[1] >> 3) & 3, layerBits = (h[1] >> 1) & 3;
    if (versionBits == 1 || layerBits != 1 || h[2] >= 0xF0 || ((h[2] >> 2) & 3) == 3) return 0;
    int mpeg1 = versionBits == 3;
    int lsf = !mpeg1;
    int crc = !(h[1] & 1);
    int brIndex = h[2] >> 4, rateIndex = (h[2] >> 2) & 3, padding = (h[2] >> 1) & 1;
    int mode = h[3] >> 6, modeExt = (h[3] >> 4) & 3;
    if (brIndex == 0) return 0;
    int rate = rateTab[rateIndex] >> (versionBits == 3 ? 0 : (versionBits == 2 ? 1 : 2));
    int sfIndex = (versionBits == 3 ? 0 : (versionBits == 2 ? 3 : 6)) + rateIndex;
    int spf = mpeg1 ? 1152 : 576;
    int kbps = bitrateTab[mpeg1][brIndex];
    int frameBytes = spf / 8 * kbps * 1000 / rate + padding;
    if (frameBytes > size) return 0;
    int nch = mode == 3 ? 1 : 2;
    int sideOff = 4 + (crc ? 2 : 0);
    int sideLen = mpeg1 ? (nch == 1 ? 17 : 32) : (nch == 1 ? 9 : 17);
    if (sideOff + sideLen > frameBytes) return 0;

    /* Side information. */
    SideBits sb = {h + sideOff, 0};
    Granule gr[2][2];
    int ngr = mpeg1 ? 2 : 1;
    int mainBegin = (int)sideGet(&sb, mpeg1 ? 9 : 8);
    sideGet(&sb, mpeg1 ? (nch == 1 ? 5 : 3) : (nch == 1 ? 1 : 2));
    if (mpeg1)
        for (int c = 0; c < nch; ++c)
            for (int k = 0; k < 4; ++k) st.scfsi[c][k] = (int)sideGet(&sb, 1);
    for (int g = 0; g < ngr; ++g) {
        for (int c = 0; c < nch; ++c) {
            Granule* x = &gr[g][c];
            x->part23 = (int)sideGet(&sb, 12);
            x->bigValues = (int)sideGet(&sb, 9);
            x->globalGain = (int)sideGet(&sb, 8);
            x->sfCompress = (int)sideGet(&sb, mpeg1 ? 4 : 9);
            x->winSwitch = (int)sideGet(&sb, 1);
            x->mixed = 0;
            x->blockType = 0;
            x->subGain[0] = x->subGain[1] = x->subGain[2] = 0;
            if (x->winSwitch) {
                x->blockType = (int)sideGet(&sb, 2);
                x->mixed = (int)sideGet(&sb, 1);
                for (int k = 0; k < 2; ++k) x->table[k] = (int)sideGet(&sb, 5);
                x->table[2] = 0;
                for (int k = 0; k < 3; ++k) x->subGain[k] = (int)sideGet(&sb, 3);
                if (x->blockType == 0) x->winSwitch = 0; /* not allowed; read as a long block */
                x->region0 = x->blockType == 2 && !x->mixed ? 8 : 7;
                x->region1 = 36;
            } else {
                for (int k = 0; k < 3; ++k) x->table[k] = (int)sideGet(&sb, 5);
                x->region0 = (int)sideGet(&sb, 4);
                x->region1 = (int)sideGet(&sb, 3);
            }
            x->preflag = mpeg1 ? (int)sideGet(&sb, 1) : 0;
            x->sfScale = (int)sideGet(&sb, 1);
            x->count1Table = (int)sideGet(&sb, 1);
        }
    }

    /* Main data: the reservoir's last mainBegin bytes, then this frame's own. */
    const u8* frameMain = h + sideOff + sideLen;
    int frameMainLen = frameBytes - sideOff - sideLen;
    if (mainBegin > st.resLen) {
        keepReservoir(frameMain, frameMainLen);
        return 0;
    }
    int mainStart = st.resLen - mainBegin;
    copyBytes(st.stream + st.resLen, frameMain, frameMainLen);
    for (int i = 0; i < 16; ++i) st.stream[st.resLen + frameMainLen + i] = 0;
    int mainBits = (mainBegin + frameMainLen) * 8;
    int need = 0;
    for (int g = 0; g < ngr; ++g)
        for (int c = 0; c < nch; ++c) need += gr[g][c].part23;
    if (need > mainBits) {
        st.resLen += frameMainLen;
        keepReservoir(frameMain, 0);
        return 0;
    }

    const u8* md = reverseMainData(st.stream + mainStart, mainBegin + frameMainLen + 16);
    int bitPos = 0;
    for (int g = 0; g < ngr; ++g) {
        for (int c = 0; c < nch; ++c) {
            Granule* x = &gr[g][c];
            Bits b;
            bitsInit(&b, md, bitPos);
            int endBit = bitPos + x->part23;
            if (mpeg1)
                readScalefactorsMpeg1(&b, x, c, g);
            else
                readScalefactorsLsf(&b, x, c, c == 1 && mode == 1 && (modeExt & 1));
            int partEnd = bitsPos(&b) - bitPos;
            int nz = 0;
            if (partEnd <= x->part23) nz = decodeSpectrum(&b, x, sfIndex, endBit, st.xr[c]);
            else
                zeroFloats(st.xr[c], 576);
            st.nonzero[c] = requantize(x, c, sfIndex, nz);
            bitPos = endBit;
        }
        if (nch == 2 && mode == 1 && modeExt) stereo(gr[g], modeExt, sfIndex, lsf);
        for (int c = 0; c < nch; ++c) {
            Granule* x = &gr[g][c];
            if (x->winSwitch && x->blockType == 2) {
                reorderShort(st.xr[c], x, sfIndex);
                st.nonzero[c] = 576;
            }
            hybrid(c, x, st.nonzero[c]);
        }
        short* out = pcmBuf + g * 576 * nch;
#ifdef __wasm_simd128__
        synthesizeGranule(nch, out);
#else
        for (int c = 0; c < nch; ++c)
            for (int t = 0; t < 18; ++t) synthesize(c, st.hybrid[c][t], out + c + t * 32 * nch, nch);
#endif
    }
    st.resLen += frameMainLen;
    keepReservoir(frameMain, 0);

    infoRec[0] = frameBytes;
    infoRec[1] = nch;
    infoRec[2] = rate;
    infoRec[3] = spf;
    infoRec[4] = kbps;
    infoRec[5] = versionBits;
    return spf;
}
