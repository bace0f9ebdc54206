#include "framework/log/rz_log_stream.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <locale>
#include <system_error>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "framework/util/rz_short_text.h"

namespace kiv {

namespace log_detail {

namespace {

// Set when the thread's builder has been freed. A trivially destructible variable of its own: it
// stays readable after the thread's destructors ran, whereas what a destructor stores into the
// object it ends is dropped by the compiler.
thread_local bool threadBuilderFreed = false;

// A thread's builder. It is made on the thread's first line and freed when the thread ends; a
// line written later during that thread's exit (an exit handler on the main thread, after its
// thread-local objects went) gets a builder of its own.
struct ThreadBuilder {
    LineBuilder* builder = nullptr;
    ~ThreadBuilder() {
        delete builder;
        threadBuilderFreed = true;
    }
};

thread_local ThreadBuilder threadBuilder;

// A thread keeps at most this much text capacity between lines.
constexpr std::size_t kKeptCapacity = 64u << 10;

// A word holds '\n' or '\r' in one of its bytes.
bool wordHasLineBreak(uint64_t word) {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHighs = 0x8080808080808080ull;
    const auto hasByte = [](uint64_t w, uint64_t pattern) {
        const uint64_t x = w ^ pattern;
        return ((x - kOnes) & ~x & kHighs) != 0;
    };
    return hasByte(word, kOnes * '\n') || hasByte(word, kOnes * '\r');
}

#if defined(__SSE2__)
// 16 bytes hold '\n' or '\r' in one of them.
bool blockHasLineBreak(const char* p) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i breaks = _mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('\n')),
                                        _mm_cmpeq_epi8(block, _mm_set1_epi8('\r')));
    return _mm_movemask_epi8(breaks) != 0;
}
#endif

// Whether text holds a CR or an LF, whole blocks at a time, the last bytes in a block that
// overlaps those already looked at: the pieces of a line are short, and a library scan or a byte
// loop per piece cost more than the piece's copy.
bool hasLineBreak(std::string_view text) {
    const char* p = text.data();
    const std::size_t n = text.size();
#if defined(__SSE2__)
    if (n >= 16) {
        std::size_t i = 0;
        for (; i + 16 <= n; i += 16) {
            if (blockHasLineBreak(p + i)) return true;
        }
        return i < n && blockHasLineBreak(p + n - 16);
    }
#endif
    if (n >= 8) {
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            if (wordHasLineBreak(RZ_ShortText::load64(p + i))) return true;
        }
        return i < n && wordHasLineBreak(RZ_ShortText::load64(p + n - 8));
    }
    // Every byte of 1 to 7 lands in the word; the rest of it is zero.
    return n > 0 && wordHasLineBreak(RZ_ShortText::loadShort(p, n));
}

// "%.<precision>g" of value the quick way, for the common case of a value that a decimal of at
// most `precision` significant digits reads back exactly (a price, a quantity), with a decimal
// exponent in [-4, precision). Rounding the exact value to that many digits then gives that
// decimal, since up to 15 digits a double's last place is far below the rounding step, and %g
// writes it in fixed notation without trailing zeros: the fewest fraction digits that read back.
// 0 when the case does not apply (the caller formats with the precision).
std::size_t shortestGeneral(double value, int precision, char* out, std::size_t size) {
    static constexpr double kPowers[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9, 1e10,
                                         1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19};
    if (precision == 0) precision = 1;
    if (precision < 1 || precision > 15 || size < 40) return 0;
    const bool negative = std::signbit(value);
    const double magnitude = negative ? -value : value;
    if (magnitude == 0) {
        std::memcpy(out, negative ? "-0" : "0", negative ? 2 : 1);
        return negative ? 2 : 1;
    }
    // Below 1e-4 %g switches to the exponent form; NaN and infinities fail here too.
    if (!(magnitude >= 1e-4 && magnitude < kPowers[precision])) return 0;
    const double limit = kPowers[precision];
    for (int fraction = 0; fraction <= precision + 3; ++fraction) {
        const double scaled = magnitude * kPowers[fraction];
        if (scaled >= limit) return 0;  // more significant digits than the precision
        const double digits = std::nearbyint(scaled);
        if (digits / kPowers[fraction] != magnitude) continue;
        char text[24];
        const auto end = std::to_chars(text, text + sizeof text, static_cast<uint64_t>(digits)).ptr;
        std::size_t length = static_cast<std::size_t>(end - text);
        std::size_t n = 0;
        if (negative) out[n++] = '-';
        const std::size_t whole = length > static_cast<std::size_t>(fraction) ? length - fraction : 0;
        if (whole == 0) {
            out[n++] = '0';
        } else {
            std::memcpy(out + n, text, whole);
            n += whole;
        }
        if (fraction > 0) {
            out[n++] = '.';
            for (std::size_t zeros = whole == 0 ? fraction - length : 0; zeros > 0; --zeros) out[n++] = '0';
            std::memcpy(out + n, text + whole, length - whole);
            n += length - whole;
        }
        return n;
    }
    return 0;
}

}  // namespace

LineBuilder::LineBuilder() : out_(this) {
    out_.imbue(std::locale::classic());
    setp(area_, area_ + sizeof area_);
}

LineBuilder::~LineBuilder() = default;

LineBuilder* LineBuilder::acquire() {
    if (!threadBuilderFreed) {
        ThreadBuilder& slot = threadBuilder;
        if (slot.builder == nullptr) slot.builder = new LineBuilder;
        if (!slot.builder->inUse_) {
            slot.builder->inUse_ = true;
            return slot.builder;
        }
    }
    auto* own = new LineBuilder;
    own->inUse_ = true;
    own->onHeap_ = true;
    return own;
}

void LineBuilder::giveBack(LineBuilder* builder) noexcept {
    if (builder->onHeap_) {
        delete builder;
        return;
    }
    builder->inUse_ = false;
    if (builder->text_.capacity() > kKeptCapacity) std::string().swap(builder->text_);
}

void LineBuilder::begin(std::string_view head) {
    text_.clear();
    setp(area_, area_ + sizeof area_);
    out_.clear();
    out_.flags(std::ios_base::dec | std::ios_base::skipws);
    out_.precision(6);
    out_.width(0);
    out_.fill(' ');
    text_.append(head);
}

void LineBuilder::appendRaw(std::string_view text) {
    drain();
    text_.append(text);
}

void LineBuilder::appendText(std::string_view text) {
    if (out_.width() != 0) {
        out_ << text;
        return;
    }
    drain();
    appendEscaped(text);
}

void LineBuilder::appendChar(char c) {
    if (out_.width() != 0) {
        out_ << c;
        return;
    }
    drain();
    appendEscaped(std::string_view(&c, 1));
}

std::string_view LineBuilder::finish() {
    drain();
    return text_;
}

void LineBuilder::appendFloating(double value) {
    if (!plainFloating()) {
        out_ << value;
        return;
    }
    char digits[64];
    const int precision = static_cast<int>(out_.precision());
    if (std::size_t n = shortestGeneral(value, precision, digits, sizeof digits); n != 0) {
        appendRaw(std::string_view(digits, n));
        return;
    }
    auto result = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::general,
                                precision);
    if (result.ec != std::errc()) {
        out_ << value;
        return;
    }
    appendRaw(std::string_view(digits, static_cast<std::size_t>(result.ptr - digits)));
}

bool LineBuilder::plainFloating() const {
    constexpr auto kStyle = std::ios_base::floatfield | std::ios_base::showpoint |
                            std::ios_base::showpos | std::ios_base::uppercase;
    return (out_.flags() & kStyle) == 0 && out_.width() == 0 && out_.precision() >= 0 &&
           out_.precision() <= 40;
}

bool LineBuilder::plainNumbers() const {
    return (out_.flags() & (std::ios_base::basefield | std::ios_base::showpos)) ==
               std::ios_base::dec &&
           out_.width() == 0;
}

void LineBuilder::drain() {
    std::size_t used = static_cast<std::size_t>(pptr() - pbase());
    if (used == 0) return;
    setp(area_, area_ + sizeof area_);
    appendEscaped(std::string_view(area_, used));
}

void LineBuilder::appendEscaped(std::string_view text) {
    if (text.empty()) return;
    if (!hasLineBreak(text)) {
        text_.append(text);
        return;
    }
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c != '\n' && c != '\r') continue;
        text_.append(text.substr(start, i - start));
        text_.append(c == '\n' ? "\\n" : "\\r");
        start = i + 1;
    }
    text_.append(text.substr(start));
}

LineBuilder::int_type LineBuilder::overflow(int_type c) {
    drain();
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return c;
}

std::streamsize LineBuilder::xsputn(const char* text, std::streamsize count) {
    auto n = static_cast<std::size_t>(count);
    if (n <= static_cast<std::size_t>(epptr() - pptr())) {
        std::memcpy(pptr(), text, n);
        pbump(static_cast<int>(n));
    } else {
        drain();
        appendEscaped(std::string_view(text, n));
    }
    return count;
}

int LineBuilder::sync() {
    drain();
    return 0;
}

}  // namespace log_detail

LogStream::LogStream(std::string_view head, std::ostream* target, const RZ_SpinLock* lineLock)
    : line_(log_detail::LineBuilder::acquire()), target_(target), lineLock_(lineLock) {
    line_->begin(head);
}

LogStream& LogStream::operator<<(std::ostream& (*manipulator)(std::ostream&)) {
    if (line_ == nullptr) return *this;
    if (manipulator == static_cast<std::ostream& (*)(std::ostream&)>(std::endl)) {
        line_->appendRaw("\n");
    } else {
        manipulator(line_->stream());
    }
    return *this;
}

namespace {

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Holds a logger's line lock. Under contention the waiters back off between attempts, so the
// holder is not slowed down by a storm of atomic writes to the lock's cache line, and after a
// while they yield, in case the holder was preempted.
class LineLockGuard {
  public:
    explicit LineLockGuard(const RZ_SpinLock& lock) : lock_(lock) {
        int pauses = 1;
        for (int attempt = 0; !lock_.tryLock(); ++attempt) {
            if (attempt >= 16) {
                std::this_thread::yield();
                continue;
            }
            for (int i = 0; i < pauses; ++i) cpuRelax();
            pauses = pauses < 64 ? pauses * 2 : pauses;
        }
    }
    ~LineLockGuard() { lock_.unlock(); }
    LineLockGuard(const LineLockGuard&) = delete;
    LineLockGuard& operator=(const LineLockGuard&) = delete;

  private:
    const RZ_SpinLock& lock_;
};

}  // namespace

// The whole line goes to the logger's output stream in one piece and is flushed to the roll
// object. The stream's state is cleared first, so a failure on an earlier line does not silence
// this one; a failure on this line marks the stream failed and costs only this line.
void LogStream::end() noexcept {
    try {
        std::string_view text = line_->finish();
        LineLockGuard guard(*lineLock_);
        if (!target_->good()) target_->clear();
        try {
            std::streambuf* buffer = target_->rdbuf();
            buffer->sputn(text.data(), static_cast<std::streamsize>(text.size()));
            buffer->pubsync();
        } catch (...) {
            target_->setstate(std::ios_base::badbit);
        }
    } catch (...) {
        // Out of memory while finishing the text: the line is lost, the program goes on.
    }
    log_detail::LineBuilder::giveBack(line_);
    line_ = nullptr;
}

}  // namespace kiv
