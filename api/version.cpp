// version.cpp - the library's version constant.
#include "quorix_kelpo.h"

extern "C" KELPO_API int32_t KELPO_GetDllVersion(void) {
    return KELPO_DLL_VERSION;
}
