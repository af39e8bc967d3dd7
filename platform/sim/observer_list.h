// Observers of one kind of board event (traffic on a line, a pin change, a
// PWM or converter change, a processor reset): add returns a handle, remove
// takes it. The board keeps one list per kind; the recorder, the control
// channel, the world's models and the tests all listen the same way.
#pragma once

#include <bitset>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace simhw {

// Handle of an observer on one of the board's lists; 0 is never given out, and
// no handle is given out twice, so removing a stale one does nothing.
using ObserverId = uint64_t;

// What an observer listens to on a list whose events carry a key (the pin of
// a pin change): one bit per key; every bit set hears every event.
using ObserverKeys = std::bitset<128>;

// Observers are called in the order they were added. One may add or remove
// observers (itself too) while it is called: a removed one is not called again,
// an added one hears from the next event on. Calling allocates nothing (the
// board calls from the firmware's threads, whose stack figures must repeat).
template <class Fn>
class ObserverList {
public:
    void add(ObserverId id, Fn fn, const ObserverKeys &keys = ObserverKeys().set()) {
        entries_.push_back(std::make_unique<Entry>(Entry{id, std::move(fn), keys, true}));
    }

    bool remove(ObserverId id) {
        for (size_t i = 0; i < entries_.size(); ++i) {
            Entry &e = *entries_[i];
            if (e.id != id || !e.live) continue;
            e.live = false;
            if (depth_ == 0)
                entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
            else
                dead_ = true;
            return true;
        }
        return false;
    }

    void clear() {
        for (auto &e : entries_) e->live = false;
        dead_ = true;
        if (depth_ == 0) compact();
    }

    size_t size() const {
        size_t n = 0;
        for (const auto &e : entries_) n += e->live ? 1 : 0;
        return n;
    }

    template <class... A>
    void notify(const A &...args) {
        notify_if([](const Entry &) { return true; }, args...);
    }

    // Only the observers that listen to `key`.
    template <class... A>
    void notify_key(size_t key, const A &...args) {
        notify_if([key](const Entry &e) { return e.keys.test(key); }, args...);
    }

private:
    struct Entry {
        ObserverId id;
        Fn fn;
        ObserverKeys keys;
        bool live;
    };

    template <class Pred, class... A>
    void notify_if(Pred wanted, const A &...args) {
        if (entries_.empty()) return;
        // Entries are held by pointer: one added meanwhile may move the vector,
        // never the entry that is running.
        struct Depth {
            ObserverList *l;
            ~Depth() {
                if (--l->depth_ == 0 && l->dead_) l->compact();
            }
        } depth{this};
        ++depth_;
        const size_t n = entries_.size();
        for (size_t i = 0; i < n; ++i) {
            Entry *e = entries_[i].get();
            if (e->live && wanted(*e)) e->fn(args...);
        }
    }
    void compact() {
        dead_ = false;
        std::erase_if(entries_, [](const std::unique_ptr<Entry> &e) { return !e->live; });
    }

    std::vector<std::unique_ptr<Entry>> entries_;
    int depth_ = 0;
    bool dead_ = false;
};

}  // namespace simhw
