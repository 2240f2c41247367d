// printf_format.h - the printf format check for the tool's own printf-like writers;
// mingw's C99 stdio (the build defines __USE_MINGW_ANSI_STDIO) is checked as gnu_printf.
#pragma once

#if defined(__MINGW32__)
#define KELPO_PRINTF_FORMAT(formatIndex, firstArgument) __attribute__((format(gnu_printf, formatIndex, firstArgument)))
#elif defined(__GNUC__)
#define KELPO_PRINTF_FORMAT(formatIndex, firstArgument) __attribute__((format(printf, formatIndex, firstArgument)))
#else
#define KELPO_PRINTF_FORMAT(formatIndex, firstArgument)
#endif
