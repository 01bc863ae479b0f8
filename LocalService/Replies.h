#pragma once

// What the stand-in's route files share: JSON answers, the service's error objects and random ids.
#include "LocalService/LocalService.h"
#include "Platform/SystemRandom.h"

#include <cstring>
#include <stdexcept>

namespace LocalService
{
inline void sendJson (httplib::Response& res, int status, const juce::var& value)
{
    res.status = status;
    res.set_content (juce::JSON::toString (value, true, 15).toStdString(), "application/json");
}

inline void sendError (httplib::Response& res, int status, const std::string& error, const std::string& message)
{
    res.status = status;
    res.set_content (Server::errorObject (error, message), "application/json");
}

/** length characters of the alphabet, from the system's random source. */
inline std::string randomId (size_t length, const char* alphabet = "abcdefghijklmnopqrstuvwxyz0123456789")
{
    const auto size = std::strlen (alphabet);
    std::vector<unsigned char> bytes (length);
    if (! systemRandomBytes (bytes.data(), bytes.size()))
        throw std::runtime_error ("no random source");
    std::string out;
    for (const auto b : bytes)
        out += alphabet[b % size];
    return out;
}
}
