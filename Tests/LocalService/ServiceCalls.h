#pragma once

// Requests to the stand-in as a computer of the account sends them: a sign-in for a token, then calls
// with it.
#include "LocalService/LocalService.h"
#include "Foundation/Net.h"
#include "Foundation/OutsideJson.h"

#include <gtest/gtest.h>

namespace ServiceCalls
{
inline Net::Result call (const std::string& url, const juce::String& token = {}, const juce::String& body = {}, const char* method = "GET",
                         const juce::String& extraHeaders = {})
{
    const auto headers = (token.isEmpty() ? juce::String() : "Authorization: Bearer " + token + "\r\n") + extraHeaders;
    return Net::request (method, url, headers, juce::MemoryBlock (body.toRawUTF8(), body.getNumBytesAsUTF8()), 5000, 1 << 22, 0, nullptr);
}

inline juce::var jsonOf (const Net::Result& r) { return OutsideJson::parse (r.body); }

/** A device sign-in approved at once; answers its token. */
inline juce::String signIn (LocalService::Server& service)
{
    const auto started = jsonOf (call (service.url ("/api/device/start"), {}, R"({"label":"t"})", "POST"));
    EXPECT_TRUE (service.approve (started["user_code"].toString().toStdString()));
    return jsonOf (call (service.url ("/api/device/poll"), {}, "{\"device_code\":\"" + started["device_code"].toString() + "\"}", "POST"))["token"].toString();
}
}
