// Every console command, typed once on the booted firmware with no
// arguments: the shell calls each through a function of its own type (under
// UBSan a call through a pointer of another function type ends the run), and
// each gives the prompt back (after a restart, on the screen's line for a
// command that moves the shell there and is moved back, or in the expression
// shell left again with "msh()").
#include <cstdio>
#include <sstream>

#include "sim_fixture.h"

namespace {

class EveryCommand : public test::SimFixture {
protected:
    void SetUp() override {
        SimFixture::SetUp();
        boot(true);
        ASSERT_TRUE(run_until([&] { return output(1).find("msh >") != std::string::npos; }, 120));
    }
};

// Names in "help": each line "name<spaces>- description".
std::vector<std::string> commands(const std::string &help) {
    std::vector<std::string> out;
    std::istringstream in(help);
    for (std::string line; std::getline(in, line);) {
        size_t dash = line.find(" - ");
        size_t space = line.find(' ');
        if (dash == std::string::npos || space == 0 || space == std::string::npos) continue;
        out.push_back(line.substr(0, space));
    }
    return out;
}

TEST_F(EveryCommand, EachIsTypedOnceAndGivesThePromptBack) {
    expect_safety_violations();  // commands drive the loads as they are told
    const std::vector<std::string> names = commands(shell("help"));
    ASSERT_GT(names.size(), 30u);
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        if (name == "exit") {
            send(1, "exit\r");
            ASSERT_TRUE(run_until([&] { return output(1).rfind("expr >") != std::string::npos; }, 5));
            shell("msh()");
            continue;
        }
        int boots = simhw::boot_count();
        size_t start = output(1).size(), start4 = output(4).size();
        send(1, name + "\r");
        // The prompt again after the command's own line (or after a restart),
        // or on the screen's line when the command moved the shell there.
        auto prompt_after = [&](int line, size_t from) {
            size_t nl = output(line).find('\n', from);
            return nl != std::string::npos && output(line).find("msh >", nl) != std::string::npos;
        };
        ASSERT_TRUE(run_until([&] { return prompt_after(1, start) || output(4).find("msh >", start4) != std::string::npos; },
                              600))
            << "no prompt after " << name << ":\n"
            << output(1).substr(start);
        if (output(4).find("msh >", start4) != std::string::npos) {
            start = output(1).size();
            send(4, "Debug_log_OFF\r");
            ASSERT_TRUE(run_until([&] { return output(1).find("msh >", start) != std::string::npos; }, 5));
        }
        if (simhw::boot_count() != boots) run_for(1);
    }
    printf("typed %zu commands once each (%.0f s of virtual time)\n", names.size(), now_s());
}

}  // namespace
