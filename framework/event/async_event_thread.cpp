/*
 * Carries events from publishers to their listeners across a thread boundary. A hub calls the
 * wrapper's onEvent, which pushes the event with the wrapped listener into a mutex-guarded vector.
 * The delivery loop swaps that whole vector for an emptied one, splits off the urgent items and
 * then works on both backlogs without the lock. To keep listener reference counts quiet, a run of
 * items for one listener stores the handle once, so code that reorders or drops items must first
 * restore the handles. Stopping means terminate first, then join.
 */
#include "framework/event/async_event_thread.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <limits>
#include <utility>

#include "framework/base/rz_time_provider.h"
#include "framework/event/event_log.h"
#include "framework/event/event_stat_manager.h"
#include "framework/event/event_stat_source.h"
#include "framework/event/event_subscription.h"
#include "framework/log/rz_log_stream.h"
#include "framework/util/rz_util.h"

namespace kiv {

namespace {

// Both limiters are asked with key 0, so one key is enough for each.
constexpr size_t kDropLineKeys = 1;

// Read only when a line needs it: the event's header shares a cache line with its reference
// count, which publishers keep writing.
std::string eventIdText(const EventPtr& event) {
    // A missing event is shown as id 0, so the error lines that report a null handle can still be
    // built.
    return std::to_string(event ? event->getEName() : 0);
}

// Backlog storage kept for the next burst; a larger one is given back after it.
constexpr size_t kBacklogCapacityKept = 65536;

// Any prior above 0 is urgent; a missing event fails later, as its own item.
bool isUrgent(const AsyncEventThread::QueueItem& item) {
    return item.event && item.event->getHeader().prior > 0;
}

// Takes the failures that escaped the per-item handling in deliver, so it depends on nothing but
// stderr.
void writeCycleFailure(const std::string& text) {
    std::fputs(text.c_str(), stderr);
    std::fputc('\n', stderr);
}

}  // namespace

// ---- AsyncEventThread ---------------------------------------------------------------------

AsyncEventThread::AsyncEventThread(const std::string& name, uint64_t queueLimit)
    : name_(name),
      queueLimit_(queueLimit),
      dropLines_(kDropLineIntervalMs, kDropLineKeys),
      longQueueLines_(kDropLineIntervalMs, kDropLineKeys) {}

AsyncEventThread::~AsyncEventThread() {
    // Owners stop the thread first; one that did not must not leave it running on freed memory.
    terminate();
    try {
        getThreadControl().join();
    } catch (...) {
        // Released on its own thread: it cannot wait for itself.
    }
}

// Appends under the lock and leaves the notification, the counting of drops and the log lines
// until after it, so that slow work does not hold up other publishers or the delivery thread.
void AsyncEventThread::push(const EventPtr& event, const IEventListenerPtr& listener) {
    if (!listener) {
        reportMissingListener(event);
        return;
    }
    // The listener starts empty and is filled in under the lock, where the tail of the queue is
    // known.
    QueueItem item{event, IEventListenerPtr()};  // the event's reference taken outside the lock
    const bool urgent = isUrgent(item);
    bool queued = false;
    bool wake = false;
    uint64_t pending = 0;
    {
        std::lock_guard<std::mutex> guard(queueMutex_);
        // The limit applies to the incoming queue alone; items already taken into a backlog do not
        // count. With a limit of 3, a fourth push before the next take is dropped, and after the
        // take three more fit.
        if (incoming_.size() < queueLimit_.load(std::memory_order_relaxed)) {
            // Pushes for L, L, M are stored as L, empty, M. The empty() test is needed because a
            // take leaves tailListener_ as it was: without it, the first item of a new queue could
            // lack a handle with no neighbour to borrow from.
            if (incoming_.empty() || listener.get() != tailListener_) {
                item.listener = listener;
                tailListener_ = listener.get();
            }
            incomingUrgent_ = incomingUrgent_ || urgent;
            incoming_.push_back(std::move(item));
            ++queuedCount_;
            queued = true;
            pending = incoming_.size();
            // One wake-up per sleep: later pushes find the thread already signalled.
            wake = waiting_;
            waiting_ = false;
        }
    }
    // Notified after unlocking, so the woken thread does not run straight into a mutex still held
    // here.
    if (wake) queueCond_.notify_one();
    if (!queued) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        reportDrop();
    } else if (pending > pendingWarning_.load(std::memory_order_relaxed)) {
        reportLongQueue(pending);
    }
}

// Throws and catches the null-handle exception on the spot, so the line carries the same text as a
// null handle found during delivery.
void AsyncEventThread::reportMissingListener(const EventPtr& event) {
    try {
        IEventListenerPtr::throwNullHandle();
    } catch (const std::exception& e) {
        writeEventLibraryError(KIV_EVENT_SITE("kiv::AsyncEventThread::batchProcess"),
                               "AsyncEventThread:" + name_ + ", exception:" + e.what() +
                                   "|_eName=" + eventIdText(event));
    }
}

void AsyncEventThread::reportDrop() {
    // A result of 0 means the line is suppressed for now. The figure printed below is the running
    // total of drops, not the number since the last line.
    const uint64_t dropsInLine = dropLines_.admit(0, RZ_TimeProvider::getInstance()->nowMs());
    if (dropsInLine == 0) return;
    writeEventLibraryError(
        KIV_EVENT_SITE("kiv::AsyncEventThread::push"),
        "AsyncEventThread:" + name_ + ", queue full, event dropped!limit=" +
            std::to_string(queueLimit_.load(std::memory_order_relaxed)) +
            "|dropped=" + std::to_string(dropped_.load(std::memory_order_relaxed)));
}

// `pending` is the size seen under the lock at push time; the queue may have been taken since.
void AsyncEventThread::reportLongQueue(uint64_t pending) {
    if (longQueueLines_.admit(0, RZ_TimeProvider::getInstance()->nowMs()) == 0) return;
    writeEventLine(
        kLogWarn, KIV_EVENT_SITE("kiv::AsyncEventThread::push"),
        "AsyncEventThread:" + name_ +
            ", events pending past warning!pending=" + std::to_string(pending) +
            "|warning=" + std::to_string(pendingWarning_.load(std::memory_order_relaxed)));
}

uint64_t AsyncEventThread::queuedCount() const {
    std::lock_guard<std::mutex> guard(queueMutex_);
    return queuedCount_;
}

// The flag is set before the mutex is taken. A delivery thread that tested the flag too early
// still holds the mutex until it sleeps, so the notification comes after that and reaches it;
// without the lock it could fall in between and be lost.
void AsyncEventThread::terminate() {
    stop_.store(true, std::memory_order_release);
    std::lock_guard<std::mutex> guard(queueMutex_);
    queueCond_.notify_all();
}

void AsyncEventThread::run() {
    while (!stop_.load(std::memory_order_acquire)) runCycle();
}

// Both backlogs share one budget of 50, urgent items first. With 70 urgent and 30 normal items,
// the first cycle delivers 50 urgent ones and the second the other 20 plus all 30 normal ones. An
// exception ends the cycle but not the thread.
void AsyncEventThread::runCycle() {
    try {
        if (normal_.empty() && priority_.empty()) {
            reportQueueLength();
            takeIncoming();
        }
        const int32_t taken = batchProcess(kBatchLimit, priority_);
        batchProcess(kBatchLimit - taken, normal_);
    } catch (const std::exception& e) {
        writeCycleFailure("thread:" + name_ + ", exception:" + e.what());
    } catch (...) {
        writeCycleFailure("thread:" + name_ + ", unknown exception.");
    }
}

// Runs before the take, so it samples what piled up while the last backlogs were being delivered.
// The property is created again when the report object changes, since it belongs to the report
// that made it.
void AsyncEventThread::reportQueueLength() {
    StatReportPtr report = eventStatReport();
    if (!report) return;
    if (report.get() != queueReport_.get()) {
        queueProperty_ = report->createPropertyReport("queue_" + name_, PropertyReport::avg());
        queueReport_ = report;
    }
    const uint64_t length = queuedCount();
    // Clamped before narrowing: a length of 3,000,000,000 is reported as 2,147,483,647 instead of
    // wrapping.
    const uint64_t cap = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
    queueProperty_->addValue(static_cast<int32_t>(std::min(length, cap)));
}

void AsyncEventThread::Backlog::release() {
    items_.clear();
    head_ = 0;
    if (items_.capacity() > kBacklogCapacityKept) items_.shrink_to_fit();
}

// Both releases come before the lock, so destructors of events and listeners do not run while
// publishers wait. They must also precede the exchange, because the storage of normal_ becomes the
// publishers' queue and has to be empty by then.
void AsyncEventThread::takeIncoming() {
    normal_.release();
    priority_.release();
    bool urgent = false;
    {
        std::unique_lock<std::mutex> guard(queueMutex_);
        // The stop flag is tested under the queue's mutex, so a terminate is never missed.
        if (incoming_.empty() && !stop_.load(std::memory_order_acquire)) {
            // The predicate runs under the mutex, and wait gives the mutex up only as it goes to
            // sleep. A push therefore either is seen by the predicate or finds waiting_ set and
            // notifies.
            queueCond_.wait(guard, [this] {
                if (!incoming_.empty() || stop_.load(std::memory_order_acquire)) return true;
                waiting_ = true;  // (again after a spurious wake-up)
                return false;
            });
            // A push has already cleared the flag, but a wake-up by terminate leaves it set.
            waiting_ = false;
        }
        // Still empty after the wait means the thread was stopped; both backlogs stay empty and
        // the cycle delivers nothing.
        if (incoming_.empty()) return;
        normal_.exchange(incoming_);  // both backlogs are released here
        // After the swap incoming_ holds the emptied storage, so this sets the count to 0.
        queuedCount_ = incoming_.size();
        urgent = incomingUrgent_;
        incomingUrgent_ = false;
    }
    if (urgent) separatePriority();
}

// Turns L, empty, M, empty into L, L, M, M. Because `previous` points at the handle just filled, a
// run of any length is covered.
void AsyncEventThread::fillSharedListeners() {
    const IEventListenerPtr* previous = nullptr;
    for (QueueItem& item : normal_) {
        if (!item.listener && previous != nullptr) item.listener = *previous;
        previous = &item.listener;
    }
}

// Moves the priority items of a take, in order, from the normal backlog to the priority one.
// Most takes hold none and are delivered from where they were taken, listeners still shared.
void AsyncEventThread::separatePriority() {
    // Items ahead of the first urgent one stay where they are.
    auto urgent = std::find_if(normal_.begin(), normal_.end(), isUrgent);
    if (urgent == normal_.end()) return;
    fillSharedListeners();  // items are about to leave their neighbours
    // Stable compaction in one pass: n1 u1 n2 u2 n3 leaves n1 n2 n3 here and puts u1 u2 in
    // priority_. The first item visited is urgent, so `kept` stays behind `item` and nothing is
    // moved onto itself.
    auto kept = urgent;
    for (auto item = urgent; item != normal_.end(); ++item) {
        if (isUrgent(*item)) {
            priority_.push_back(std::move(*item));
        } else {
            *kept++ = std::move(*item);
        }
    }
    // What is left past `kept` are moved-from slots.
    normal_.eraseFrom(kept);
}

// The try block surrounds a single item, so a throwing handler or a null handle costs that item
// alone and the batch goes on. Termination is checked at delivery, so a listener terminated after
// the push is skipped too.
inline void AsyncEventThread::deliver(const EventPtr& event, const IEventListenerPtr& listener,
                                      bool timed) {
    try {
        if (!event) EventPtr::throwNullHandle();
        if (!listener) IEventListenerPtr::throwNullHandle();
        if (listener->isTerminated()) {
            reportTerminated(*listener);
        } else if (!timed) {
            listener->onEvent(event);
        } else {
            deliverTimed(event, *listener);
        }
    } catch (const std::exception& e) {
        reportFailure(event, e.what());
    } catch (...) {
        reportFailure(event, nullptr);
    }
}

// The statistics are looked up again after the handler, since they may have been switched off
// since the batch began. A handler that throws records no time.
void AsyncEventThread::deliverTimed(const EventPtr& event, IEventListener& listener) {
    const int64_t begin = RZ_Util::nowUs();
    listener.onEvent(event);
    const int64_t elapsed = RZ_Util::nowUs() - begin;
    if (EventStatManager* stats = activeEventStats()) {
        stats->handlerElapse(name_, event->getEName(), elapsed, 1);
    }
}

void AsyncEventThread::reportTerminated(IEventListener& listener) {
    writeEventLibraryError(
        KIV_EVENT_SITE("kiv::AsyncEventThread::batchProcess"),
        "AsyncEventThread:" + name_ + ",listener is terminate!" + listener.getName());
}

void AsyncEventThread::reportFailure(const EventPtr& event, const char* what) {
    const std::string reason =
        what != nullptr ? std::string(", exception:") + what : std::string(", unknown exception.");
    writeEventLibraryError(KIV_EVENT_SITE("kiv::AsyncEventThread::batchProcess"),
                           "AsyncEventThread:" + name_ + reason + "|_eName=" + eventIdText(event));
}

// A handler may push to this same thread: that changes incoming_, not the backlog, so the
// iterators and the listener pointer stay valid.
int32_t AsyncEventThread::batchProcess(int32_t limit, Backlog& backlog) {
    const bool timed = activeEventStats() != nullptr;
    // A negative limit counts as 0.
    const size_t taken = std::min<size_t>(backlog.size(), static_cast<size_t>(std::max(limit, 0)));
    const auto end = backlog.begin() + static_cast<std::ptrdiff_t>(taken);
    const IEventListenerPtr* listener = nullptr;
    for (auto item = backlog.begin(); item != end; ++item) {
        // Keeps the last handle seen for the empty ones after it. A leading item without a handle
        // is passed on as it is and fails in deliver.
        if (item->listener || listener == nullptr) listener = &item->listener;
        deliver(item->event, *listener, timed);
    }
    // The first item left must not depend on the ones before it.
    if (end != backlog.end() && !end->listener && listener != nullptr) end->listener = *listener;
    // Released when the thread next looks for work: a take's references mostly share one event
    // and one listener, whose counts publishers keep touching from their threads.
    backlog.advance(taken);
    return static_cast<int32_t>(taken);
}

// ---- AsyncEventThreadListener -------------------------------------------------------------

AsyncEventThreadListener::AsyncEventThreadListener(const AsyncEventThreadPtr& thread,
                                                   const IEventListenerPtr& listener,
                                                   const std::string& name)
    : IEventListener(name, false), thread_(thread), listener_(listener) {}

AsyncEventThreadListener::~AsyncEventThreadListener() = default;

// The locked pointer keeps the thread object alive until the push returns.
void AsyncEventThreadListener::onEvent(const EventPtr& event) {
    if (AsyncEventThreadPtr thread = thread_.lock()) thread->push(event, listener_);
}

IEventListener* AsyncEventThreadListener::getRealListener() {
    return listener_->getRealListener();
}

// ---- AsyncEventHandler --------------------------------------------------------------------

AsyncEventHandler::AsyncEventHandler(EventSubscription* hub, AsyncEventThreadPtr thread)
    : hub_(hub), thread_(std::move(thread)) {}

AsyncEventHandler::~AsyncEventHandler() {
    stop();
}

void AsyncEventHandler::stop() {
    if (!thread_) return;
    // Without terminate first, run would keep looping or sleeping and the join would not return.
    thread_->terminate();
    thread_->getThreadControl().join();
}

// Makes a new wrapper per call, so two subscriptions of one listener differ by pointer and are
// matched through getRealListener.
IEventListenerPtr AsyncEventHandler::wrap(const IEventListenerPtr& listener) const {
    return IEventListenerPtr(new AsyncEventThreadListener(thread_, listener, listener->getName()));
}

void AsyncEventHandler::subscribe(const IEventListenerPtr& listener, int32_t eventId,
                                  const std::string& tag, int32_t /*clientId*/,
                                  const std::string& resName) {
    hub_->subscribe(wrap(listener), eventId, tag, 0, resName);
}

void AsyncEventHandler::unsubscribe(const IEventListenerPtr& listener, int32_t eventId,
                                    const std::string& tag, int32_t /*clientId*/,
                                    const std::string& resName) {
    hub_->unsubscribe(listener, eventId, tag, 0, resName);
}

void AsyncEventHandler::subscribeBat(const IEventListenerPtr& listener,
                                     const EVSubscribeBatReq& request, const std::string& resName) {
    hub_->subscribeBat(wrap(listener), request, resName);
}

// Bypasses the hub and its subscriptions: the listener is queued directly, without a wrapper.
void AsyncEventHandler::push(const EventPtr& event, const IEventListenerPtr& listener) {
    if (thread_) thread_->push(event, listener);
}

}  // namespace kiv
