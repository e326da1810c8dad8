#pragma once

// The instrument's product name, put into every text that names the instrument.
inline constexpr char kProductName[] = "Cendra";
