#include "realtime/RealtimeKit.h"

#include <systemd/sd-bus.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "realtime/RealTimeTerms.h"

namespace tw::realtime {

namespace {

constexpr const char* brokerName = "org.freedesktop.RealtimeKit1";
constexpr const char* brokerPath = "/org/freedesktop/RealtimeKit1";
constexpr const char* brokerInterface = "org.freedesktop.RealtimeKit1";

struct BusClose {
    // Closed without flushing: a flush waits on the bus for as long as it takes.
    void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
struct MessageUnref {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
struct SlotUnref {
    void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
using Bus = std::unique_ptr<sd_bus, BusClose>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;
using Slot = std::unique_ptr<sd_bus_slot, SlotUnref>;

enum class Heard {
    answer,
    // The broker said no.
    refusal,
    // No broker on the bus, no bus, or no answer in time.
    nothing,
};

struct Reply {
    Heard heard = Heard::nothing;
    Message message;
};

// One connection to the system bus whose every request is answered by a common deadline.
class Conversation {
  public:
    Conversation(sd_bus* bus, Clock& clock, TimePoint deadline)
        : bus_(bus), clock_(clock), deadline_(deadline) {}

    Reply ask(const char* interface, const char* member, const char* types, auto... arguments) {
        sd_bus_message* made = nullptr;
        if (sd_bus_message_new_method_call(bus_, &made, brokerName, brokerPath, interface, member) <
            0) {
            return {};
        }
        const Message call(made);
        if (sd_bus_message_append(call.get(), types, arguments...) < 0) {
            return {};
        }
        return await(call.get());
    }

    // A property of the broker's that is a whole number, of whichever width it is sent in.
    std::optional<std::int64_t> property(const char* name) {
        const Reply reply =
            ask("org.freedesktop.DBus.Properties", "Get", "ss", brokerInterface, name);
        if (reply.heard != Heard::answer) {
            return std::nullopt;
        }
        sd_bus_message* message = reply.message.get();
        char type = 0;
        const char* contents = nullptr;
        if (sd_bus_message_peek_type(message, &type, &contents) <= 0 || type != 'v' ||
            contents == nullptr || sd_bus_message_enter_container(message, 'v', contents) <= 0) {
            return std::nullopt;
        }
        switch (contents[0]) {
            case 'i':
                return readAs<std::int32_t>(message, 'i');
            case 'u':
                return readAs<std::uint32_t>(message, 'u');
            case 'x':
                return readAs<std::int64_t>(message, 'x');
            default:
                return std::nullopt;
        }
    }

    // Whether the last request heard nothing: no broker, or no bus that answers in time.
    bool mute() const { return mute_; }

  private:
    template <class T>
    static std::optional<std::int64_t> readAs(sd_bus_message* message, char type) {
        T value{};
        if (sd_bus_message_read_basic(message, type, &value) <= 0) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(value);
    }

    // Microseconds left until the deadline; 0 once it has passed.
    std::uint64_t left() const {
        const auto remaining =
            std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - clock_.now());
        return remaining.count() > 0 ? static_cast<std::uint64_t>(remaining.count()) : 0;
    }

    static int onReply(sd_bus_message* message, void* userdata, sd_bus_error* /*error*/) {
        auto* reply = static_cast<Reply*>(userdata);
        reply->message.reset(sd_bus_message_ref(message));
        return 0;
    }

    // The answer to `call`, driving the connection by hand so that its setting up (which the
    // library's own calls wait on without a bound) is held to the deadline too.
    Reply await(sd_bus_message* call) {
        Reply reply;
        mute_ = true;
        sd_bus_slot* made = nullptr;
        const std::uint64_t first = left();
        if (first == 0 || sd_bus_call_async(bus_, &made, call, &onReply, &reply, first) < 0) {
            return reply;
        }
        // Gone before `reply` is: a call still pending is forgotten, its answer never delivered.
        const Slot pending(made);
        while (!reply.message) {
            const int processed = sd_bus_process(bus_, nullptr);
            if (processed < 0) {
                return reply;
            }
            if (processed > 0) {
                continue;
            }
            const std::uint64_t wait = left();
            if (wait == 0 || sd_bus_wait(bus_, wait) < 0) {
                return reply;
            }
        }
        const sd_bus_error* error = sd_bus_message_get_error(reply.message.get());
        if (error == nullptr) {
            reply.heard = Heard::answer;
            mute_ = false;
        } else if (!sd_bus_error_has_names(error, SD_BUS_ERROR_SERVICE_UNKNOWN,
                                           SD_BUS_ERROR_NAME_HAS_NO_OWNER, SD_BUS_ERROR_NO_REPLY,
                                           SD_BUS_ERROR_TIMEOUT, SD_BUS_ERROR_DISCONNECTED)) {
            reply.heard = Heard::refusal;
            mute_ = false;
        }
        return reply;
    }

    sd_bus* bus_;
    Clock& clock_;
    TimePoint deadline_;
    bool mute_ = false;
};

}  // namespace

int RealtimeKit::grant(pid_t thread, int priority) {
    if (priority <= 0 || thread <= 0 || absent_.load()) {
        return 0;
    }
    const TimePoint deadline = clock_.now() + answerWithin;
    sd_bus* opened = nullptr;
    if (sd_bus_open_system(&opened) < 0) {
        absent_ = true;
        return 0;
    }
    const Bus bus(opened);
    Conversation broker(bus.get(), clock_, deadline);
    // Nothing granted; a broker found missing or mute is not asked again.
    const auto none = [&] {
        if (broker.mute()) {
            absent_ = true;
        }
        return 0;
    };

    const auto most = broker.property("MaxRealtimePriority");
    if (!most) {
        return none();
    }
    const int asked = priorityToAsk(priority, *most);
    const auto allowed = broker.property("RTTimeUSecMax");
    if (asked == 0 || !allowed) {
        return none();
    }
    rlimit current{};
    if (getrlimit(RLIMIT_RTTIME, &current) != 0) {
        return 0;
    }
    const auto limit = rtTimeLimitWithin(current, *allowed);
    if (!limit || setrlimit(RLIMIT_RTTIME, &*limit) != 0) {
        return 0;
    }
    const Reply made =
        broker.ask(brokerInterface, "MakeThreadRealtime", "tu", static_cast<std::uint64_t>(thread),
                   static_cast<std::uint32_t>(asked));
    if (made.heard != Heard::answer) {
        return none();
    }
    return asked;
}

}  // namespace tw::realtime
