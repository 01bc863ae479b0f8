#pragma once

#include <string>

/** Small pictures for the example plug-ins, one of each kind the service sends. */
namespace LocalService
{
    std::string examplePng();
    std::string exampleJpeg();
    std::string exampleWebp();
}
