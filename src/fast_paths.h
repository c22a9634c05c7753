// Whether the engine takes its fast paths (scanning runs of plain text,
// quoted strings and argument lists straight from the input buffers, and
// the like) or reads every token the plain way.  Each fast path must give
// byte for byte what the plain token-by-token engine gives; a build with
// -DQX_PLAIN_ENGINE=ON turns them all off so that the two can be compared.
//
// The differential fuzz build (-DQX_FAST_PATHS_SWITCH=ON) makes the switch a
// variable, set at run time, so that one binary runs both engines: test it
// with a plain `if`, never with `if constexpr` or where a constant is needed.
#pragma once

#if defined(QX_PLAIN_ENGINE)
inline constexpr bool fast_paths = false;
#elif defined(QX_FAST_PATHS_SWITCH)
inline bool fast_paths = true;
#else
inline constexpr bool fast_paths = true;
#endif
