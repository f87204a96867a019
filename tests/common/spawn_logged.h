// Starting a program from a test with its output kept in files: standard
// input from /dev/null, standard output and error into the two files, in a
// given directory and with exactly the environment given.
#ifndef ZARV_TESTS_SPAWN_LOGGED_H
#define ZARV_TESTS_SPAWN_LOGGED_H

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zarv::testspawn {

// The program's pid, or -1 after a test failure. A name without a slash is
// looked for on PATH.
inline pid_t spawnLogged(std::vector<std::string> argv, std::vector<std::string> env, const std::string& dir,
                         const std::string& out, const std::string& err)
{
    std::vector<char*> av, ev;
    for (auto& a : argv)
        av.push_back(a.data());
    av.push_back(nullptr);
    for (auto& e : env)
        ev.push_back(e.data());
    ev.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, av[0], &fa, nullptr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0) << argv[0] << ": " << std::strerror(rc);
    return rc == 0 ? pid : -1;
}

} // namespace zarv::testspawn

#endif
