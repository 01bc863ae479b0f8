// Release statements signed by the openssl command, not by the library the program verifies with,
// served with a release by the local service and checked by a link install.
#include "ContainerTestKit.h"
#include "Foundation/Account.h"
#include "Foundation/Crypto.h"
#include "Foundation/LogLines.h"
#include "Foundation/Settings.h"
#include "Foundation/SignedStatements.h"
#include "LocalService/ReleaseRoutes.h"
#include "Stores/StoreLibrary.h"

using namespace ContainerTestKit;

namespace
{
juce::File keyFolder() { return TestSupport::sourceDir().getChildFile ("Foundation/fixtures/statements"); }

juce::String base64Url (const juce::MemoryBlock& bytes) { return Crypto::toBase64Url (bytes.getData(), bytes.getSize()); }

// Runs openssl with the arguments as a list, so paths need no shell quoting, and returns what it
// printed. A failed start and a non-zero exit code both give an empty block, which callers detect
// by checking the size.
juce::MemoryBlock runOpenssl (const juce::StringArray& args)
{
    juce::ChildProcess child;
    juce::StringArray command { "openssl" };
    command.addArray (args);
    // Only standard output is captured; error text mixed into it would spoil the binary key or
    // signature.
    if (! child.start (command, juce::ChildProcess::wantStdOut))
        return {};
    juce::MemoryOutputStream out;
    char buffer[4096];
    // The output is read to its end before the wait, because a child that fills the pipe would
    // block and never exit.
    for (int n; (n = child.readProcessOutput (buffer, sizeof buffer)) > 0;)
        out.write (buffer, (size_t) n);
    child.waitForProcessToFinish (20000);
    return child.getExitCode() == 0 ? out.getMemoryBlock() : juce::MemoryBlock();
}

// The raw 32-byte public half of a PEM key, in the trusted-list form's base64url.
juce::String publicKeyOf (const juce::String& pem)
{
    const auto der = runOpenssl ({ "pkey", "-in", keyFolder().getChildFile (pem).getFullPathName(), "-pubout", "-outform", "DER" });
    // The DER form is a 12-byte header followed by the 32 key bytes. Any other size means that
    // openssl failed or that the key is of another kind, and cutting at byte 12 would then give a
    // wrong key.
    if (der.getSize() != 44)
        return {};
    return base64Url (juce::MemoryBlock (static_cast<const char*> (der.getData()) + 12, 32));
}

// "<payload>.<signature>" with openssl signing "ORVEK-RELEASE-v1", a zero byte, then the payload.
juce::String opensslStatement (const juce::String& pem, const juce::String& payload)
{
    const auto message = TestSupport::makeTempDir ("openssl").getChildFile ("message");
    juce::MemoryOutputStream bytes;
    // 17 is the 16 characters of the text plus the literal's own closing zero, which separates the
    // prefix from the payload.
    bytes.write ("ORVEK-RELEASE-v1", 17);
    bytes << payload;
    if (! message.replaceWithData (bytes.getData(), bytes.getDataSize()))
        return {};
    // With -rawin openssl takes the file as the message itself and not as a finished digest.
    const auto signature = runOpenssl ({ "pkeyutl", "-sign", "-rawin", "-inkey", keyFolder().getChildFile (pem).getFullPathName(),
                                         "-in", message.getFullPathName() });
    // The encoded part must hold the same UTF-8 bytes that were signed above, or the signature
    // would not match.
    const auto utf8 = payload.toStdString();
    return signature.getSize() == 64 ? Crypto::toBase64Url (utf8.data(), utf8.size()) + "." + base64Url (signature) : juce::String();
}

// Runs the message loop in slices of 5 ms, since a plain sleep on this thread would keep queued
// callbacks from arriving. The condition is tested once more at the end, so a result that comes in
// during the last slice still counts.
bool waitFor (const std::function<bool()>& done, int ms = 120000)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) ms;
    while (! done() && juce::Time::getMillisecondCounter() < end)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    return done();
}
}

TEST (OpensslStatement, AStatementSignedByOpensslInstallsAndAnotherKeysIsRefused)
{
    const auto trusted = publicKeyOf ("test1.pem");
    // 32 bytes are 256 bits, which take 43 base64url characters without padding; a failed openssl
    // call gives length 0 and ends the test here.
    ASSERT_EQ (trusted.length(), 43) << "openssl could not read the test key";

    LocalService::Server service;
    LocalService::Releases releases;
    Account::setResident (juce::Uuid().toDashedString().toLowerCase(), Account::signedIn);
    writeSetting ("marketplace", juce::String (service.baseUrl()));
    // The name before the colon must equal the "kid" in the payload, as it tells which trusted key
    // to check with.
    SignedStatements::useTrustedKeys ("ossl:" + trusted);
    releases.serveOn (service, false);

    ContainerProcessor p (false, false);
    const auto sha = releases.add ("tone-filter", toneFilterBytes());
    const auto payload = R"({"v":1,"kind":"release","kid":"ossl","plugin":"tone-filter","release":")" + sha + R"(","iat":1765000000})";
    // Turns the callback into a return value: an empty string for success, otherwise the error
    // text. The flags are captured by reference, so the lambda waits for the answer before it
    // returns.
    auto install = [&] {
        bool arrived = false, ok = false;
        juce::String error;
        p.links().loadFromLink (juce::String (service.url ("/p/" + sha.toStdString())), {}, true, "link",
                        [&] (bool done, const juce::String&, const juce::String& text) { arrived = true; ok = done; error = text; });
        EXPECT_TRUE (waitFor ([&] { return arrived; }));
        return ok ? juce::String() : error;
    };

    // The same payload signed by a key nobody trusts.
    const auto rogue = opensslStatement ("rogue.pem", payload);
    // The rogue statement carries the same "kid", so the trusted key is found and only the
    // signature is wrong, which is why the log says bad_sig. The refusal has to be tested first:
    // after a good install the library would already hold this release.
    ASSERT_TRUE (rogue.isNotEmpty());
    releases.edit (sha, [&] (auto& r) { r.statement = rogue.toStdString(); });
    {
        LogLines log;
        EXPECT_EQ (install(), "This plugin did not come signed from the marketplace");
        EXPECT_TRUE (log.lines.contains ("orvek: refused a package without a valid release statement (bad_sig)")) << log.lines.joinIntoString ("|");
        EXPECT_FALSE (Store::isInLibrary (sha));
    }

    const auto good = opensslStatement ("test1.pem", payload);
    ASSERT_TRUE (good.isNotEmpty());
    releases.edit (sha, [&] (auto& r) { r.statement = good.toStdString(); });
    // Release, payload and address are unchanged, so the signature alone decides between refusal
    // and install.
    EXPECT_EQ (install(), "");
    EXPECT_EQ (p.infoText(), "loaded Tone Filter from link (hash verified)");
    EXPECT_EQ (Store::verifiedPluginOfRelease (sha), "tone-filter");
    EXPECT_TRUE (Store::isInLibrary (sha));

    service.releaseStalls();
    // Trusted keys, marketplace address and account outlive this test, so they are reset for the
    // tests that follow.
    SignedStatements::useTrustedKeys ({});
    writeSetting ("marketplace", "");
    Account::setResident ({}, Account::signedOut);
}
