#pragma once
// The one-way form in which the account keeper keeps user passwords: PBKDF2-HMAC-SHA256 with 16
// random salt bytes per password, so neither the keeper nor anything it hands out ever holds a
// password in clear.
//
//   std::string stored = algo::hashPassword("secret");      // "pbkdf2-sha256$100000$<salt>$<key>"
//   if (algo::verifyPassword(stored, attempt)) ...          // compared in constant time
//
// The empty password is kept as "none" without hashing (the back-test user costs nothing) and is
// matched only by the empty text. The iteration count is process-wide, 100,000 by default;
// tests lower it. Any thread; no shared state but the iteration count (an atomic).

#include <string>

namespace algo {

inline constexpr int kDefaultPasswordIterations = 100000;

std::string hashPassword(const std::string& password);
// false for a stored text that is not one of ours.
bool verifyPassword(const std::string& stored, const std::string& password);

// For later hashes only; at least 1.
void setPasswordIterations(int iterations);
int passwordIterations();

}  // namespace algo
