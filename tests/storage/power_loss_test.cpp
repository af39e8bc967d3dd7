// Power-loss campaign: a script of store operations runs on a chip (blank, or
// holding an image laid out by the test) with the power cut after every single
// program or erase operation in turn (whole, after its first bytes, and after
// half a sector). After each cut the store must start, every committed key
// must read its old or its new value, a further set and a collection must
// work, and the new key must read the same after another start-up. The cut
// points of a script are dealt round to shards, each a test of its own, so
// that ctest runs them side by side; each prints its slowest start-up.
#include <cstdio>
#include <functional>
#include <map>
#include <optional>

#include "easyflash.h"
#include "sim_fixture.h"
#include "store_image.h"

namespace {

using Value = std::optional<std::string>;  // nullopt: the key is absent

struct Op {
    // kInit: the first start on a blank chip; kBoot: a start on what the chip holds.
    enum Kind { kInit, kBoot, kSet, kDelete, kDefaults } kind;
    std::string key, value;
};

std::map<std::string, Value> factory() {
    std::map<std::string, Value> m;
    for (size_t i = 0; i < default_env_set_size; ++i)
        m[default_env_set[i].key] = std::string(static_cast<const char *>(default_env_set[i].value));
    return m;
}

// From a blank chip: the factory set with its two "run_sta" nodes, the first
// boot's store of "run_sta" and later starts, replacements, a delete, a
// collection, the factory set written again and "run_sta" stored on it.
std::vector<Op> factory_script() {
    std::vector<Op> ops = {{Op::kInit, "", ""},
                           {Op::kSet, "run_sta", std::string(1, '\0')},
                           {Op::kBoot, "", ""},
                           {Op::kSet, "update_flag", std::string(1, '\x01')},
                           {Op::kSet, "alpha", std::string(300, 'a')},
                           {Op::kDelete, "imei", ""},
                           {Op::kSet, "reboot_time", std::string("\x31\x00\x00\x00", 4)}};
    // Enough replacements of one value to fill sector 0 and collect it.
    for (int i = 0; i < 14; ++i) ops.push_back({Op::kSet, "json_w_clock", std::string(120, static_cast<char>('A' + i))});
    ops.push_back({Op::kDefaults, "", ""});
    ops.push_back({Op::kSet, "run_sta", std::string(1, '\x05')});
    ops.push_back({Op::kSet, "stime", "7"});
    ops.push_back({Op::kBoot, "", ""});
    return ops;
}

// An image from an instrument whose replacements retired one older node
// each: "run_sta" valid twice with different values, "stime" three times;
// the start-up settles them, then sets and deletes go on across starts.
void twins_image(simhw::NorMemory &chip) {
    using namespace storetest;
    ImageBuilder b;
    factory_image(b, kDeleted);
    b.node(0, "run_sta", std::string(1, '\0'));
    b.node(0, "stime", "\x0a");
    b.node(0, "stime", "\x0b");
    b.node(0, "stime", "\x0c");
    chip.program(0, b.bytes().data(), b.bytes().size());
}

// What such an instrument holds: the factory values, "run_sta" as its first
// boot stored it and the newest "stime".
std::map<std::string, Value> instrument_values(const std::string &stime) {
    std::map<std::string, Value> m = factory();
    m["run_sta"] = std::string(1, '\0');
    m["stime"] = stime;
    return m;
}

std::vector<Op> twins_script() {
    return {{Op::kBoot, "", ""},
            {Op::kSet, "stime", "\x07"},
            {Op::kBoot, "", ""},
            {Op::kSet, "run_sta", std::string(1, '\x0a')},
            {Op::kDelete, "stime", ""},
            {Op::kBoot, "", ""}};
}

// The same instrument cut while collecting sector 0 into sector 1: the first
// 13 nodes are copied (the factory "stime" among them), the move of the 14th
// was cut before its copy was complete, and the newer "stime" values are still
// in sector 0 only.
void twins_in_collection_image(simhw::NorMemory &chip) {
    using namespace storetest;
    ImageBuilder b;
    b.sector(0, kFull, kCollecting);
    b.sector(kSector, kUsing, kClean);
    bool first_run_sta = true;
    for (size_t i = 0; i < default_env_set_size; ++i) {
        const ef_env &e = default_env_set[i];
        const std::string key = e.key, value = static_cast<const char *>(e.value);
        bool retired = first_run_sta && key == "run_sta";
        first_run_sta = first_run_sta && !retired;
        int state = retired || i < 13 ? kDeleted : i == 13 ? kPreDelete : kWrite;
        b.node(0, key, value, state);
        if (i <= 13 && !retired) b.node(kSector, key, value, i < 13 ? kWrite : kPreWrite);
    }
    b.node(0, "run_sta", std::string(1, '\0'));
    b.node(0, "stime", "\x0a");
    b.node(0, "stime", "\x0b");
    b.log_area();
    chip.program(0, b.bytes().data(), b.bytes().size());
}

struct Scenario {
    const char *name;
    std::function<void(simhw::NorMemory &)> lay_out;  // what the chip holds before the script
    std::function<std::map<std::string, Value>()> committed;
    std::function<std::vector<Op>()> script;
    int shards;
};

struct Shard {
    Scenario scenario;
    int index;
};

void PrintTo(const Shard &s, std::ostream *os) { *os << s.scenario.name << " shard " << s.index; }

class PowerLoss : public test::SimFixture, public ::testing::WithParamInterface<Shard> {
protected:
    std::map<std::string, Value> committed;
    int in_flight = -1;  // index of the operation the cut interrupted

    // Runs the script from the start; true when it ran to its end.
    bool run_script(const std::vector<Op> &ops) {
        committed = GetParam().scenario.committed();
        in_flight = -1;
        return call([&] {
            for (size_t i = 0; i < ops.size(); ++i) {
                const Op &op = ops[i];
                in_flight = static_cast<int>(i);
                switch (op.kind) {
                case Op::kInit:
                    ASSERT_EQ(easyflash_init(), EF_NO_ERR);
                    committed = factory();
                    break;
                case Op::kBoot:
                    ASSERT_EQ(easyflash_init(), EF_NO_ERR);
                    break;
                case Op::kSet:
                    ASSERT_EQ(ef_set_env_blob(op.key.c_str(), op.value.data(), op.value.size()), EF_NO_ERR);
                    committed[op.key] = op.value;
                    break;
                case Op::kDelete:
                    ASSERT_EQ(ef_set_env_blob(op.key.c_str(), nullptr, 0), EF_NO_ERR);
                    committed[op.key] = std::nullopt;
                    break;
                case Op::kDefaults:
                    ASSERT_EQ(ef_env_set_default(), EF_NO_ERR);
                    committed = factory();
                    break;
                }
            }
            in_flight = -1;
        });
    }

    Value read(const std::string &key) {
        char buf[512];
        size_t saved = 0;
        size_t n = ef_get_env_blob(key.c_str(), buf, sizeof buf, &saved);
        if (saved == 0 && n == 0) return std::nullopt;
        return std::string(buf, n);
    }

    // Every key reads its committed value, or for the interrupted operation
    // its value before or after it.
    std::string check(const std::vector<Op> &ops) {
        std::map<std::string, std::vector<Value>> allowed;
        for (const auto &[k, v] : committed) allowed[k].push_back(v);
        if (in_flight >= 0) {
            const Op &op = ops[static_cast<size_t>(in_flight)];
            if (op.kind == Op::kSet) {
                allowed[op.key].push_back(op.value);
                if (!committed.count(op.key)) allowed[op.key].push_back(std::nullopt);  // a new key
            }
            if (op.kind == Op::kDelete) allowed[op.key].push_back(std::nullopt);
            if (op.kind == Op::kInit || op.kind == Op::kDefaults) {
                // The factory set replaces everything; keys outside it go.
                for (const auto &[k, v] : factory()) allowed[k].push_back(v);
                for (auto &[k, vs] : allowed)
                    if (!factory().count(k)) vs.push_back(std::nullopt);
            }
        }
        std::string errors;
        for (const auto &[k, vs] : allowed) {
            Value got = read(k);
            bool ok = false;
            for (const auto &v : vs) ok = ok || v == got;
            if (!ok) errors += k + (got ? " reads " + got->substr(0, 16) : " is missing") + "; ";
        }
        return errors;
    }
};

TEST_P(PowerLoss, EveryCutPointRecovers) {
    const std::vector<Op> ops = GetParam().scenario.script();
    // The whole script once, to count its flash operations.
    boot(false);
    if (GetParam().scenario.lay_out) GetParam().scenario.lay_out(flash());
    uint64_t before = flash().operations();
    ASSERT_TRUE(run_script(ops));
    const unsigned total = static_cast<unsigned>(flash().operations() - before);
    ASSERT_GT(total, 20u);

    const size_t partials[] = {0, 2, 2048};
    const int shards = GetParam().scenario.shards, shard = GetParam().index;
    int tried = 0, survived = 0, point = 0;
    double slowest = 0;
    std::string slowest_at;
    for (unsigned cut = 1; cut <= total; ++cut) {
        for (size_t partial : partials) {
            if (point++ % shards != shard) continue;
            const std::string at = "cut " + std::to_string(cut) + " partial " + std::to_string(partial);
            SCOPED_TRACE(at);
            SimFixture::TearDown();
            SimFixture::SetUp();
            boot(false);
            if (GetParam().scenario.lay_out) GetParam().scenario.lay_out(flash());
            flash().cut_power_after(cut, partial);
            bool finished = run_script(ops);
            ++tried;
            ASSERT_FALSE(finished);
            ASSERT_EQ(resets.size(), 1u);
            ASSERT_TRUE(run_until(simhw::components_ready, 5));
            std::string errors;
            EfErrCode init = EF_ENV_INIT_FAILED, after_set = EF_ENV_INIT_FAILED;
            std::string after_errors;
            double startup_s = 0;
            ASSERT_TRUE(call([&] {
                simk::Micros t0 = simk::now_us();
                init = easyflash_init();
                startup_s = static_cast<double>(simk::now_us() - t0) / 1e6;
                if (init != EF_NO_ERR) return;
                errors = check(ops);
                // The store works on: a set, then sets until a collection ran.
                after_set = ef_set_env_blob("after", "cut", 3);
                uint64_t erases = simhw::spi_flash_stats().erases;
                for (int i = 0; i < 40 && after_set == EF_NO_ERR && simhw::spi_flash_stats().erases == erases; ++i) {
                    std::string v(100, static_cast<char>('a' + i % 26));
                    after_set = ef_set_env_blob("churn", v.data(), v.size());
                }
                if (simhw::spi_flash_stats().erases == erases) after_errors = "no collection ran";
                if (read("after") != std::string("cut")) after_errors = "after the cut, a new key was lost";
                if (easyflash_init() != EF_NO_ERR || read("after") != std::string("cut"))
                    after_errors = "the new key was lost at the next start-up";
            }));
            if (startup_s > slowest) slowest = startup_s, slowest_at = at;
            EXPECT_EQ(init, EF_NO_ERR);
            EXPECT_EQ(errors, "");
            EXPECT_EQ(after_set, EF_NO_ERR);
            EXPECT_EQ(after_errors, "");
            if (init == EF_NO_ERR && errors.empty() && after_set == EF_NO_ERR && after_errors.empty()) ++survived;
            if (HasFailure()) {
                printf("%s\n", output(1).c_str());
                break;
            }
        }
        if (HasFailure()) break;
    }
    printf("power-loss campaign, %s shard %d of %d: %d cut points tried, %d survived (%u flash operations per run); "
           "slowest start-up %.1f ms (%s)\n",
           GetParam().scenario.name, shard + 1, shards, tried, survived, total, slowest * 1e3, slowest_at.c_str());
    EXPECT_EQ(tried, survived);
}

std::vector<Shard> shards() {
    const Scenario scenarios[] = {
        {"from_blank", nullptr, [] { return std::map<std::string, Value>{}; }, factory_script, 12},
        {"twins_in_the_image", twins_image, [] { return instrument_values("\x0c"); }, twins_script, 1},
        {"twins_in_a_cut_collection", twins_in_collection_image, [] { return instrument_values("\x0b"); },
         twins_script, 3},
    };
    std::vector<Shard> out;
    for (const Scenario &s : scenarios)
        for (int i = 0; i < s.shards; ++i) out.push_back({s, i});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Scripts, PowerLoss, ::testing::ValuesIn(shards()),
                         [](const ::testing::TestParamInfo<Shard> &i) {
                             return std::string(i.param.scenario.name) + "_" + std::to_string(i.param.index);
                         });

}  // namespace
