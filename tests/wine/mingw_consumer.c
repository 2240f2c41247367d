/* mingw_consumer.c - a C program linked as mingw links applications, against the
 * import library libQUORIX_KELPO.dll.a. */
#include <stdio.h>

#include "consumer_checks.h"

int main(void) {
    int failed = RunConsumerChecks();
    if (failed != 0) printf("consumer check %d failed\n", failed);
    return failed;
}
