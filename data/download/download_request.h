#pragma once
// The text protocol between the local download server and its clients, on one loopback TCP
// connection: "0" is a heartbeat (answered "0"); "1" followed by one JSON object asks for a
// synchronisation (answered with the decimal result code once it ends). Anything else after a
// first byte other than "0" or "1" is dropped without an answer.
//
// Requests carry no length: the server collects a connection's bytes until one whole request
// stands (the object is delimited by a brace scan that skips braces inside strings), so a
// request split over several receives is still one request.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace Tavrin {

inline constexpr int kDownloadBadRequest = 100;  // the reply to every malformed request

// One synchronisation request as the client sends it.
struct SyncRequest {
    std::string table;
    double startDate = 0;
    double endDate = 0;
    std::vector<std::string> symbols;
};

// The exact request bytes of a synchronisation; table and symbols are written as JSON strings,
// so any name stays valid JSON while ordinary names give the historical bytes.
std::string buildSyncRequest(const std::string& table, int startDate, int endDate,
                             const std::vector<std::string>& symbols);

// Reads the JSON text after the leading "1": 0 with `out` filled, or kDownloadBadRequest for text
// that does not parse, a value that is not an object, "table" missing or not a string,
// "startDate"/"endDate" missing, not a number or outside the int range, or a "symbols" array
// holding a non-string. A "symbols" member that is not an array means no symbols.
int parseSyncRequest(std::string_view json, SyncRequest& out);

// One connection's bytes, collected until one request stands. A heartbeat, an ignored first
// byte or a "1" without an object takes the rest of its receive along ("0xyz" is one heartbeat);
// bytes behind a synchronisation object start the next request.
class RequestAccumulator {
  public:
    static constexpr size_t kMaxRequestBytes = 4 * 1024 * 1024;

    enum class Kind {
        Incomplete,  // nothing to do yet
        Heartbeat,   // answer "0"
        Sync,        // `json` holds the object text after the "1"
        NotObject,   // "1" followed by something other than an object: answer 100
        Ignored,     // a first byte other than "0" and "1": no answer
        TooLarge,    // a request over kMaxRequestBytes: answer 100 and close
    };
    struct Frame {
        Kind kind = Kind::Incomplete;
        std::string json;
    };

    // Takes the bytes of one receive and gives the requests they complete, in order; after
    // TooLarge the connection is to be closed.
    std::vector<Frame> feed(std::string_view bytes);
    size_t pending() const { return buffer_.size(); }

  private:
    Frame finish(Kind kind, size_t end = 0);
    size_t scan();

    std::string buffer_;  // the request so far, its first byte included
    size_t scanned_ = 0;  // bytes of buffer_ the brace scan has seen
    int depth_ = 0;
    bool inString_ = false;
    bool escaped_ = false;
    bool opened_ = false;  // the object's "{" was seen
};

}  // namespace Tavrin
