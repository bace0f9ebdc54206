/*
 * Collects a back-test's orders and closed positions during a day, files them as daily records at
 * the day end and writes the whole run to disk at its close. onOrderUpdate and onClosedPositions
 * fill two pending containers; onBTResultDetail drains both into the daily lists and returns a
 * copy of the day's records. onBTResultTotal has to follow the last day end, because it encodes
 * the record and the lists as they stand then, and what is still pending reaches no file.
 */
#include "engine/backtest/bt_result.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>

#include "api/eno_registry.h"
#include "common/eno_codes.h"
#include "engine/order/order_wrapper.h"
#include "engine/utils/asset_util.h"
#include "framework/codec/zel_stream.h"
#include "framework/log/rz_log.h"
#include "framework/util/rz_file.h"
#include "framework/util/rz_util.h"
#include "tavrin/price_util.h"

namespace algo {

namespace {

constexpr double kEpsilon = 1e-6;
constexpr const char* kResultDir = "result";
// In the order saveResultFiles writes them.
constexpr const char* kResultFiles[] = {"result/backtest_record.zdat", "result/close_position.zdat",
                                        "result/daily_position.zdat", "result/daily_order.zdat"};
constexpr int32_t kStateReporting = 4;
constexpr int32_t kStateFinished = 5;

// The sign does not matter: 0.0000005 and -0.0000005 both count as zero, 0.000001 does not.
bool nearZero(double value) { return std::fabs(value) < kEpsilon; }

bool longOrShort(int32_t side) { return side == PS_LONG || side == PS_SHORT; }

// What the position cost to open: the buy price of a long, the sell price of a short.
double costValue(const ClosedPosition& position) {
    const double price = position.positionSide == PS_LONG ? position.buyPrice : position.sellPrice;
    return AssetUtil::calculateContractValue(position.symbol, position.qty, price);
}

// Sell minus buy gives the right sign for both sides: a long bought at 10 and sold at 12 and a
// short sold at 12 and bought back at 10 both gain 2 per unit. Commissions are not in it; the
// callers subtract them.
double gainValue(const ClosedPosition& position) {
    return AssetUtil::calculateContractValue(position.symbol, position.qty, position.sellPrice - position.buyPrice);
}

// Each leg is tested by itself, so a long of 100 against an equal short is not flat.
bool flat(const SymbolPositionList& entry) {
    return nearZero(entry.longPosition.posQty) && nearZero(entry.shortPosition.posQty);
}

template <typename T>
std::string encode(const T& value) {
    kiv::ZelOutputStream<kiv::BufferWriterString> os;
    value.writeTo(os);
    return os.takeBuffer();
}

std::string systemReason(int error) { return std::error_code(error, std::system_category()).message(); }

// A single write may take only part of the bytes, so the loop goes on from where the last one
// stopped. On false, errno holds the reason and the caller has to read it before another system
// call.
bool writeAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
        // A signal came before any byte was taken: the same range is tried again.
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return false;
        if (written == 0) {  // no progress and no reason: do not spin
            errno = EIO;
            return false;
        }
        done += static_cast<size_t>(written);
    }
    return true;
}

// Written beside the target, then renamed over it: a reader never sees half a file. Empty, or
// the system's reason why the file could not be opened, written or renamed.
std::string writeFileAtomically(const std::string& path, const std::string& bytes) {
    // The temporary name is in the target's own folder, so the rename stays inside one file
    // system.
    const std::string temporary = path + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return systemReason(errno);
    const bool written = writeAll(fd, bytes);
    // Saved now, because the close below may overwrite errno.
    const int writeError = errno;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        // With all bytes written the failure is the close's own; otherwise the earlier write error
        // is the one to report, even if the close failed too.
        const int error = written ? errno : writeError;
        std::remove(temporary.c_str());
        return systemReason(error);
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        // Kept before the removal, which may change errno.
        const int error = errno;
        std::remove(temporary.c_str());
        return systemReason(error);
    }
    return "";
}

// Empty, or why the folder is not there.
std::string makeResultFolder() {
    std::error_code error;
    if (std::filesystem::is_directory(kResultDir, error)) return "";
    std::filesystem::create_directories(kResultDir, error);
    // Looked at again, since the absence of an error is not taken as proof of a directory; in that
    // case the message falls back to the text of ENOTDIR.
    if (!error && std::filesystem::is_directory(kResultDir, error)) return "";
    return std::string("cannot make the folder ") + kResultDir + ": " +
           (error ? error.message() : systemReason(ENOTDIR));
}

}  // namespace

// Each of these four objects is encoded into a file of its own, so each carries the run's id
// itself.
BTResult::BTResult(const std::string& backTestId) {
    record.backTestId = backTestId;
    positionDailyRsp.backTestId = backTestId;
    orderDailyRsp.backTestId = backTestId;
    closedPositionDailyRsp.backTestId = backTestId;
}

void BTResult::onOrderUpdate(const OrderUpdate& update) {
    const int32_t status = update.order.ordStatus;
    // One entry for each order id. keepOrders empties the map at the day end, so an order's next
    // update on a later day counts as a first one again.
    auto [kept, inserted] = orders.try_emplace(update.order.baseOrder.id, update);
    if (!inserted && (isFinalOrderStatus(status) || status == OST_PARTIALLY_FILLED)) kept->second = update;
}

void BTResult::onClosedPositions(ClosedPositionList closed) {
    for (ClosedPosition& position : closed.closedPositions) {
        // Set before the move below, which hands the position's contents over to the pending list.
        position.profit = calcClosedPositionProfit(position);
        closedPositions.closedPositions.push_back(std::move(position));
    }
}

double BTResult::calcClosedPositionProfit(const ClosedPosition& position) const {
    if (!longOrShort(position.positionSide)) {
        KIV_CLOG("logic", error) << getBackTestId() << "illegal close position, no position side: "
                                 << position.writeToJsonString() << std::endl;
        return 0;
    }
    const double cost = costValue(position);
    const double net = gainValue(position) - position.buyCommission - position.sellCommission;
    if (nearZero(cost)) return 0;
    // With a cost of 1000, a gain of 100 and commissions of 1 and 1, the net is 98 and the result
    // 9.8.
    return Tavrin::safe_divide(net, cost) * 100;
}

// Sums first and divides once, so large positions weigh more than small ones. Costs of 1000 and
// 3000 with nets of 100 and -20 give 80 / 4000 = 0.02, which is a fraction, while
// calcClosedPositionProfit answers in per cent.
double BTResult::calcDailyClosePositionProfit(const std::vector<ClosedPosition>& positions) const {
    double cost = 0;
    double net = 0;
    for (const ClosedPosition& position : positions) {
        if (longOrShort(position.positionSide)) {
            cost += costValue(position);
            net += gainValue(position);
        } else {
            KIV_CLOG("logic", error) << getBackTestId() << "|invalid closeposition: " << position.writeToJsonString()
                                     << std::endl;
        }
        net -= position.buyCommission + position.sellCommission;
    }
    if (nearZero(cost)) return 0;
    return Tavrin::safe_divide(net, cost);
}

// Reads the daily list, so positions closed since the last day end do not count, nor do days the
// list no longer holds.
double BTResult::calcWinRatio() const {
    size_t count = 0;
    size_t wins = 0;
    for (const BackTestClosedPositionDaily& day : closedPositionDailyRsp.data) {
        for (const ClosedPosition& position : day.closedPositions) {
            ++count;
            // Uses the PnL delivered with the position, not the profit computed here. A break-even
            // trade counts in the total but is no win: 5, 0, -3 and 2 give 2 / 4 = 0.5.
            if (position.PnL > kEpsilon) ++wins;
        }
    }
    return count == 0 ? 0 : static_cast<double>(wins) / static_cast<double>(count);
}

BackTestDailyUpdate BTResult::onBTResultDetail(const BTResultDetail& detail, const Positions& positions, int64_t now) {
    BackTestDailyUpdate update;
    record.runInfo.progress = detail.progress;
    // Interim figures: onBTResultTotal later replaces record.total as a whole.
    record.total.quoteCount = detail.quoteCount;
    record.total.costTime = detail.costTime;
    record.runInfo.state = kStateReporting;
    record.data.push_back(detail);

    update.positionDaily = keepPositions(detail, positions);
    // A day without orders or closed positions adds no entry to that list, while the position list
    // gets one every day. Entries of different lists therefore match by date, not by index.
    if (!orders.empty()) update.orderDaily = keepOrders(detail.date, now);
    if (!closedPositions.closedPositions.empty()) update.closedPositionDaily = keepClosedPositions(detail.date);
    update.detail = detail;
    update.backTestId = record.backTestId;
    return update;
}

BackTestPositionDaily BTResult::keepPositions(const BTResultDetail& detail, const Positions& positions) {
    BackTestPositionDaily daily;
    daily.date = detail.date;
    for (const auto& [symbol, entry] : positions) {
        if (flat(entry)) continue;
        // A copy is kept, so the asset figures set below do not touch the strategy's own
        // positions.
        SymbolPositionList& kept = daily.symbolPositionList[symbol] = entry;
        kept.longPosition.posAsset = kept.longPosition.posMargin;
        kept.shortPosition.posAsset = kept.shortPosition.posMargin;
    }
    daily.cashAvailable = detail.cashAvailable;
    daily.totalAsset = detail.totalAsset;
    positionDailyRsp.data.push_back(daily);
    return daily;
}

// Orders still working are listed as they stand; any other unfinished order ends the day expired.
BackTestOrderDaily BTResult::keepOrders(int64_t date, int64_t now) {
    BackTestOrderDaily daily;
    daily.date = date;
    for (auto& [id, update] : orders) {
        const int32_t status = update.order.ordStatus;
        if (isWorkingOrderStatus(status)) {
            KIV_CLOG("logic", info) << "is order ready!" << std::endl;
        } else if (!isFinalOrderStatus(status)) {
            update.order.ordStatus = OST_EXPIRED;
            update.order.modified = now;
            update.order.failureReason = Tavrin::eno_message(Tavrin::ENO_ORDER_UNMATCH_IN_PERIOD);
        }
        // The entry left in the map is moved from, so the status changes have to come before this
        // and the map has to be cleared after the loop.
        daily.orders.push_back(std::move(update));
    }
    orders.clear();
    orderDailyRsp.data.push_back(daily);
    return daily;
}

BackTestClosedPositionDaily BTResult::keepClosedPositions(int64_t date) {
    BackTestClosedPositionDaily daily;
    daily.date = date;
    daily.closedPositions = std::move(closedPositions.closedPositions);
    // A moved-from vector has no guaranteed content; the clear makes it empty for certain, which
    // the next day's emptiness test relies on.
    closedPositions.closedPositions.clear();
    // Computed from the day's own list, as the pending one has just been emptied.
    daily.profit = calcDailyClosePositionProfit(daily.closedPositions);
    closedPositionDailyRsp.data.push_back(daily);
    return daily;
}

std::string BTResult::onBTResultTotal(const BTResultTotal& total, int32_t progress) {
    KIV_CLOG("logic", info) << getBackTestId() << "|result: " << total.writeToJsonString()
                            << "|record.data.size=" << record.data.size() << std::endl;
    record.runInfo.stopTime = kiv::RZ_Util::nowMs();
    record.runInfo.progress = progress;
    record.total = total;
    // State, stop time and total are all set before the save, since the record is encoded there.
    record.runInfo.state = kStateFinished;
    // Once, with the whole run in: a day's progress may never reach exactly 100.
    return saveResultFiles();
}

// Belongs before the run's own save, as the names are the same. A file that is not there makes
// remove answer false and is simply not named.
void BTResult::removeEarlierResultFiles() const {
    std::string names;
    for (const char* path : kResultFiles) {
        std::error_code error;
        if (std::filesystem::remove(path, error)) names += std::string(" ") + path;
    }
    if (!names.empty()) {
        KIV_CLOG("logic", info) << getBackTestId() << "|removed the result files of an earlier run:" << names
                                << std::endl;
    }
}

std::string BTResult::saveResultFiles() const {
    const std::string folder = makeResultFolder();
    // All four are encoded in memory before the first file is opened.
    const std::pair<std::string, std::string> files[] = {
        {kResultFiles[0], encode(record)},
        {kResultFiles[1], encode(closedPositionDailyRsp)},
        {kResultFiles[2], encode(positionDailyRsp)},
        {kResultFiles[3], encode(orderDailyRsp)},
    };
    std::string failure;
    std::vector<std::string> written;
    for (const auto& [path, bytes] : files) {
        // Without the folder no write is tried, and each file fails with the folder's reason. The
        // loop goes on after a failure so that every failed file is logged, though only the first
        // is returned.
        const std::string reason = folder.empty() ? writeFileAtomically(path, bytes) : folder;
        if (reason.empty()) {
            written.push_back(path);
            continue;
        }
        KIV_CLOG("logic", error) << getBackTestId() << "|save result file failed: " << path << std::endl;
        KIV_CLOG("error", any) << getBackTestId() << "|save result file failed: " << path << std::endl;
        if (failure.empty()) failure = "cannot write the result file " + path + ": " + reason;
    }
    // A run whose results are not all there leaves none: a reader would take the others for the run.
    if (!failure.empty()) {
        // If the third file fails, the first, second and fourth are already under their final
        // names and are removed here; writeFileAtomically clears up its own temporary file.
        for (const std::string& path : written) std::remove(path.c_str());
    }
    return failure;
}

}  // namespace algo
