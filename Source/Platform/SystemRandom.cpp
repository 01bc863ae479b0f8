/*
 * Fills a caller's buffer by repeating getrandom until every byte is written.
 */
#include "Platform/SystemRandom.h"

#include <cerrno>
#include <cstdint>
#include <sys/random.h>

bool systemRandomBytes (void* buffer, size_t length)
{
    if (length > 4294967295ull)
        return false;

    auto* out = static_cast<unsigned char*> (buffer);
    size_t done = 0;

    while (done < length)
    {
        const auto got = getrandom (out + done, length - done, 0);

        if (got < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }

        // A large request can come back short, so the next call continues after the bytes already
        // written.
        done += (size_t) got;
    }

    return true;
}
