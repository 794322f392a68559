// The replies of the commands that need nothing but their own text: echo, reverse,
// time, version, help, dice and the magic 8-ball.
#pragma once

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "common/error.h"

namespace pellar::server {

constexpr std::string_view SERVER_VERSION = "pellar-server 1.0.0";

std::string echoReply(std::string_view text);

// The text reversed by Unicode characters; a byte that is not valid UTF-8 counts as
// one character.
std::string reverseText(std::string_view text);
std::string reverseReply(std::string_view text);

std::string timeReply(std::chrono::system_clock::time_point now);
std::string versionReply();
std::string helpReply();

// Dice in the form NdS with an optional +K or -K: "2d6", "d20", "3d8+2". Empty text
// rolls one six-sided die. 1..100 dice of 2..1000 sides, modifier up to 1000.
struct Dice {
    int count = 1;
    int sides = 6;
    int modifier = 0;
};
constexpr int MAX_DICE = 100;
constexpr int MAX_SIDES = 1000;
constexpr int MAX_MODIFIER = 1000;

Result<Dice> parseDice(std::string_view text);
std::string diceReply(std::string_view text, std::mt19937_64& rng);

std::string eightBallReply(std::string_view question, std::mt19937_64& rng);

}  // namespace pellar::server
