/*
 * Gives the codec tests two structs, Leg and Sample, that write and read themselves field by field
 * by tag, with encode and decode to run them over a byte vector. Writers leave out optional fields
 * that hold their default, and readers reset before reading, so an absent field comes back as that
 * default. Fields go in ascending tag order on both sides, because the input stream does not
 * search backwards. Each struct saves and restores the stream's precision register around its
 * fields, so a nested Leg does not disturb the Sample around it.
 */
#pragma once
// Hand-written structs that keep the generated-struct contract (resetDefault, readFrom and
// writeTo with the precision register, className), covering every field kind the codec knows.
// Shared by the codec tests and the codec fuzz target.

#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "framework/codec/zel_stream.h"

namespace codec_fixture {

// Leaves a double out when it is within 1e-6 of its default, as generated writers do.
inline bool differs(double value, double fallback) {
    // Negated so that NaN counts as different: its comparison is false, and the field is written.
    // A value of 0.0000005 against 0.0 gives false, is left out and reads back as exactly 0.0.
    return !(std::fabs(value - fallback) < 1e-6);
}

struct Leg : kiv::ZelStructBase {
    int32_t qty = 0;
    double price = 0.0;
    std::string venue;

    std::string className() const override { return "fixture::Leg"; }
    void resetDefault() {
        qty = 0;
        price = 0.0;
        venue.clear();
    }
    void readFrom(kiv::ZelInputStream& is) {
        // An optional read leaves its destination alone when the tag is absent, so without this
        // reset a reused object would keep old values.
        resetDefault();
        is.savePrecision();
        is.read(qty, 0, false);
        is.read(price, 1, false);
        is.read(venue, 2, false);
        // Taken before restorePrecision puts the enclosing struct's value back into the register.
        precision = is.precision;
        is.restorePrecision();
    }
    template <typename W>
    void writeTo(kiv::ZelOutputStream<W>& os) const {
        os.savePrecision(precision);
        if (qty != 0) os.write(qty, 0);
        if (differs(price, 0.0)) os.write(price, 1);
        if (!venue.empty()) os.write(venue, 2);
        os.restorePrecision();
    }
    // Compares the doubles exactly and ignores precision, so a tiny price that writeTo left out
    // makes the decoded Leg unequal to the source.
    bool operator==(const Leg& o) const {
        return qty == o.qty && price == o.price && venue == o.venue;
    }
};

// One field of every kind, optional unless noted.
struct Sample : kiv::ZelStructBase {
    bool flag = false;                                     // 0
    int8_t tiny = 0;                                       // 1
    int16_t small = 0;                                     // 2
    int32_t count = 0;                                     // 3
    int64_t big = 0;                                       // 4
    float ratio = 0.0f;                                    // 5
    double price = 0.0;                                    // 6
    std::string name;                                      // 7
    std::vector<char> blob;                                // 8
    std::vector<int32_t> ids;                              // 9
    std::vector<std::string> tags;                         // 10
    std::vector<Leg> legs;                                 // 11
    std::map<int32_t, double> levels;                      // 12
    std::map<std::string, Leg> byVenue;                    // 13
    Leg main;                                              // 14, nested, always written
    uint32_t seq = 0;                                      // 15
    std::map<std::string, std::map<int32_t, bool>> flags;  // 16
    // Bytes without tag 20 fail to decode, even when all other fields are present.
    int32_t mode = 0;                                      // 20, required

    std::string className() const override { return "fixture::Sample"; }
    // main is not touched here; Leg::readFrom resets it when tag 14 is read. precision is not
    // touched either, and readFrom sets it from the stream.
    void resetDefault() {
        flag = false;
        tiny = 0;
        small = 0;
        count = 0;
        big = 0;
        ratio = 0.0f;
        price = 0.0;
        name.clear();
        blob.clear();
        ids.clear();
        tags.clear();
        legs.clear();
        levels.clear();
        byVenue.clear();
        seq = 0;
        flags.clear();
        mode = 0;
    }
    // The tags must rise from line to line: once tag 7 has been read, a lookup of tag 5 finds
    // nothing. If a read throws, the fields read before it keep their new values.
    void readFrom(kiv::ZelInputStream& is) {
        resetDefault();
        is.savePrecision();
        is.read(flag, 0, false);
        is.read(tiny, 1, false);
        is.read(small, 2, false);
        is.read(count, 3, false);
        is.read(big, 4, false);
        is.read(ratio, 5, false);
        is.read(price, 6, false);
        is.read(name, 7, false);
        is.read(blob, 8, false);
        is.read(ids, 9, false);
        is.read(tags, 10, false);
        is.read(legs, 11, false);
        is.read(levels, 12, false);
        is.read(byVenue, 13, false);
        is.read(main, 14, false);
        is.read(seq, 15, false);
        is.read(flags, 16, false);
        is.read(mode, 20, true);
        precision = is.precision;
        is.restorePrecision();
    }
    template <typename W>
    void writeTo(kiv::ZelOutputStream<W>& os) const {
        os.savePrecision(precision);
        if (flag) os.write(flag, 0);
        if (tiny != 0) os.write(tiny, 1);
        if (small != 0) os.write(small, 2);
        if (count != 0) os.write(count, 3);
        if (big != 0) os.write(big, 4);
        // Same rule as differs, done in float; NaN is written here too.
        if (!(std::fabs(ratio) < 1e-6f)) os.write(ratio, 5);
        if (differs(price, 0.0)) os.write(price, 6);
        if (!name.empty()) os.write(name, 7);
        if (!blob.empty()) os.write(blob, 8);
        if (!ids.empty()) os.write(ids, 9);
        if (!tags.empty()) os.write(tags, 10);
        if (!legs.empty()) os.write(legs, 11);
        if (!levels.empty()) os.write(levels, 12);
        if (!byVenue.empty()) os.write(byVenue, 13);
        // Has no default test, so an all-default Leg still puts its begin and end on the wire.
        os.write(main, 14);
        if (seq != 0) os.write(seq, 15);
        if (!flags.empty()) os.write(flags, 16);
        // Written even when 0, because readFrom requires it. Tag 20 does not fit the four tag bits
        // of a head, so this field also covers the two-byte head.
        os.write(mode, 20);
        os.restorePrecision();
    }
};

// Encodes through the vector writer.
template <typename T>
std::vector<char> encode(const T& value) {
    // Fields are written straight into the stream with no struct begin or end around them, which
    // is why decode calls readFrom directly.
    kiv::ZelOutputStream<kiv::BufferWriterVector> os;
    value.writeTo(os);
    return os.takeBuffer();
}

// Fills value in place and lets decoding errors through. Bytes left over after the last known
// field are not checked.
template <typename T>
void decode(const std::vector<char>& bytes, T& value) {
    kiv::ZelInputStream is(bytes.data(), bytes.size());
    value.readFrom(is);
}

}  // namespace codec_fixture
