// Whether the engine takes its fast paths (scanning runs of plain text,
// quoted strings and argument lists straight from the input buffers, and
// the like) or reads every token the plain way.  Each fast path must give
// byte for byte what the plain token-by-token engine gives; a build with
// -DQX_PLAIN_ENGINE=ON turns them all off so that the two can be compared.
#pragma once

#ifdef QX_PLAIN_ENGINE
inline constexpr bool fast_paths = false;
#else
inline constexpr bool fast_paths = true;
#endif
