// Power-loss campaign: a script of store operations runs on a blank chip with
// the power cut after every single program or erase operation in turn (whole,
// after its first bytes, and after half a sector). After each cut the store
// must start, every committed key must read its old or its new value, and a
// further set and a collection must work.
#include <cstdio>
#include <map>
#include <optional>

#include "easyflash.h"
#include "sim_fixture.h"

namespace {

using Value = std::optional<std::string>;  // nullopt: the key is absent

struct Op {
    enum Kind { kInit, kSet, kDelete, kDefaults } kind;
    std::string key, value;
};

std::map<std::string, Value> factory() {
    std::map<std::string, Value> m;
    for (size_t i = 0; i < default_env_set_size; ++i)
        m[default_env_set[i].key] = std::string(static_cast<const char *>(default_env_set[i].value));
    return m;
}

std::vector<Op> script() {
    std::vector<Op> ops = {{Op::kInit, "", ""},
                           {Op::kSet, "update_flag", std::string(1, '\x01')},
                           {Op::kSet, "alpha", std::string(300, 'a')},
                           {Op::kDelete, "imei", ""},
                           {Op::kSet, "reboot_time", std::string("\x31\x00\x00\x00", 4)}};
    // Enough replacements of one value to fill sector 0 and collect it.
    for (int i = 0; i < 14; ++i) ops.push_back({Op::kSet, "json_w_clock", std::string(120, static_cast<char>('A' + i))});
    ops.push_back({Op::kDefaults, "", ""});
    ops.push_back({Op::kSet, "stime", "7"});
    return ops;
}

class PowerLoss : public test::SimFixture {
protected:
    std::map<std::string, Value> committed;
    int in_flight = -1;  // index of the operation the cut interrupted

    // Runs the script from the start; true when it ran to its end.
    bool run_script(const std::vector<Op> &ops) {
        committed.clear();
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

TEST_F(PowerLoss, EveryCutPointRecovers) {
    const std::vector<Op> ops = script();
    // The whole script once, to count its flash operations.
    boot(false);
    uint64_t before = flash().operations();
    ASSERT_TRUE(run_script(ops));
    const unsigned total = static_cast<unsigned>(flash().operations() - before);
    ASSERT_GT(total, 300u);

    const size_t partials[] = {0, 2, 2048};
    int tried = 0, survived = 0;
    for (unsigned cut = 1; cut <= total; ++cut) {
        for (size_t partial : partials) {
            SCOPED_TRACE("cut " + std::to_string(cut) + " partial " + std::to_string(partial));
            SimFixture::TearDown();
            SimFixture::SetUp();
            boot(false);
            flash().cut_power_after(cut, partial);
            bool finished = run_script(ops);
            ++tried;
            ASSERT_FALSE(finished);
            ASSERT_EQ(resets.size(), 1u);
            ASSERT_TRUE(run_until(simhw::components_ready, 5));
            std::string errors;
            EfErrCode init = EF_ENV_INIT_FAILED, after_set = EF_ENV_INIT_FAILED;
            std::string after_errors;
            ASSERT_TRUE(call([&] {
                init = easyflash_init();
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
            }));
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
    printf("power-loss campaign: %d cut points tried, %d survived (%u flash operations per run)\n", tried, survived,
           total);
    EXPECT_EQ(tried, survived);
}

}  // namespace
