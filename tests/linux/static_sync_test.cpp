// static_sync_test.cpp - the POSIX static lock and condition of the platform layer are
// used from zero-filled storage without initialisation: that is sound only while the C
// library's static initialisers are all zero bytes.
#include <gtest/gtest.h>

#include <pthread.h>
#include <string.h>

TEST(StaticSync, PthreadInitialisersAreZeroBytes) {
    static const unsigned char
        zeros[sizeof(pthread_cond_t) > sizeof(pthread_mutex_t) ? sizeof(pthread_cond_t) : sizeof(pthread_mutex_t)] = {};
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t condition = PTHREAD_COND_INITIALIZER;
    EXPECT_EQ(0, memcmp(&mutex, zeros, sizeof mutex));
    EXPECT_EQ(0, memcmp(&condition, zeros, sizeof condition));
}
