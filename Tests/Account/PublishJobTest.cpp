// The publish job record: what a stored body reads back as, hostile bodies included, and when a job is over.
#include "Account/PublishJob.h"

#include <gtest/gtest.h>

namespace
{
juce::var parse (const juce::String& json) { return juce::JSON::parse (json); }
}

// Every kind of field is given a value that differs from its default, so one lost on the way
// through the text would show.
TEST (PublishJob, ARecordReadsBackAsItWasStoredInItsKeyOrder)
{
    PublishJob job;
    job.id = PublishJob::newId();
    job.account = "http://127.0.0.1:9|dev";
    job.session = "s1";
    job.name = "Tone Filter";
    job.version = "1.0.12";
    job.hash = juce::String::repeatedString ("ab", 32);
    job.plugin = "tone-filter";
    job.visibility = "link";
    job.tags = { "filter", "warm" };
    job.fixes = job.restamped = job.submit = true;
    job.state = "sent";
    job.serverId = "pj123";
    job.submission = parse (R"({"state":"pending","job":"sj1"})");
    // Steps are bits in one number, so they are combined with | and stored as a single value.
    job.steps = PublishJob::libraryStep | PublishJob::projectStep;
    job.legacyPluginNum = 77;
    job.created = 1766140000123.0;
    // Set away from their defaults on purpose: the last checks can then tell that these two were
    // not stored.
    job.attempts = 3;
    job.inFlight = true;

    // A "j" and 24 more characters.
    EXPECT_EQ (job.id.length(), 25);
    EXPECT_TRUE (job.id.startsWith ("j"));
    const auto body = job.toJson();
    juce::StringArray keys;
    // A DynamicObject keeps its properties in the order they were added, so this loop sees the
    // order in which toJson writes them.
    for (const auto& p : body.getDynamicObject()->getProperties())
        keys.add (p.name.toString());
    // A new stored field has to be added here, and in its place. attempts and inFlight are missing
    // from the list because they are not stored.
    EXPECT_EQ (keys.joinIntoString (","), "id,account,session,name,version,hash,plugin,visibility,notes,summary,tags,fixes,restamped,rkind,"
                                          "submit,wasLive,dismissed,ended,state,serverId,code,error,reasons,compat,submission,steps,"
                                          "legacyPluginNum,created");

    // Goes through text, not just the object, so that large numbers such as the creation time in
    // milliseconds are tested as they are stored.
    const auto back = PublishJob::fromJson (parse (juce::JSON::toString (body)));
    ASSERT_NE (back, nullptr);
    // Comparing the two texts covers all stored fields at once, the ones left empty included.
    EXPECT_EQ (juce::JSON::toString (back->toJson()), juce::JSON::toString (body));
    // What is kept in memory only starts cleared.
    EXPECT_EQ (back->attempts, 0);
    EXPECT_FALSE (back->inFlight);
}

// Only a bad id or a body that is no object loses the record. Other bad values are cut or replaced
// by the field's default, and the rest of the job survives.
TEST (PublishJob, HostileBodiesAreDroppedOrCutToTheirLimits)
{
    // Above the largest limit tested here, the 4000 characters of a text inside the service's
    // JSON.
    const auto long5000 = juce::String::repeatedString ("x", 5000);
    // When kept is false, fromJson has to return null and the check is not run.
    struct Case { const char* what; juce::String body; bool kept; std::function<void (const PublishJob&)> check; };
    // The id is judged as a string of lower case letters and digits: 4 characters are too few, 65
    // too many, and the 9 of "jabcdef12" pass. A number is refused even when its digits would be
    // long enough.
    const Case cases[] = {
        { "not an object", "[1,2]", false, {} },
        { "no id", R"({"state":"sent"})", false, {} },
        { "short id", R"({"id":"j123"})", false, {} },
        { "upper case id", R"({"id":"JABCDEF12345"})", false, {} },
        { "id with a slash", R"({"id":"j12345678/../x"})", false, {} },
        { "numeric id", R"({"id":123456789012})", false, {} },
        { "id of 65", "{\"id\":\"" + juce::String::repeatedString ("a", 65) + "\"}", false, {} },
        { "bare id: the defaults", R"({"id":"jabcdef12"})", true, [] (const PublishJob& j) {
              // These defaults are also what a field of the wrong type falls back to further down.
              EXPECT_EQ (j.state, "uploading");
              EXPECT_EQ (j.visibility, "keep");
              EXPECT_EQ (j.steps, 0);
              EXPECT_TRUE (j.tags.isEmpty());
              EXPECT_TRUE (j.reasons.isVoid());
          } },
        { "long texts", "{\"id\":\"jabcdef12\",\"name\":\"" + long5000 + "\",\"version\":\"" + long5000 + "\",\"notes\":\"" + long5000
                            + "\",\"summary\":\"" + long5000 + "\",\"error\":\"" + long5000 + "\",\"code\":\"" + long5000
                            + "\",\"rkind\":\"" + long5000 + "\",\"hash\":\"" + long5000 + "\",\"tags\":[\"" + long5000 + "\"]}",
          true, [] (const PublishJob& j) {
              EXPECT_EQ (j.name.length(), 80);
              EXPECT_EQ (j.version.length(), 32);
              EXPECT_EQ (j.notes.length(), 500);
              EXPECT_EQ (j.summary.length(), 600);
              // The record allows 400 characters, more than the 300 to which an upload answer's
              // error is cut, so storing such an error never shortens it again.
              EXPECT_EQ (j.error.length(), 400);
              EXPECT_EQ (j.code.length(), 40);
              EXPECT_EQ (j.rkind.length(), 12);
              EXPECT_EQ (j.hash.length(), 64);
              // The limit holds for each tag by itself, not for the list as a whole.
              EXPECT_EQ (j.tags[0].length(), 24);
          } },
        { "wrong types", R"({"id":"jabcdef12","name":7,"fixes":"yes","ended":1,"submit":[true],"steps":"15","tags":"a,b",)"
                         R"("created":"yesterday","legacyPluginNum":{"n":1},"state":false,"visibility":null})",
          true, [] (const PublishJob& j) {
              EXPECT_EQ (j.name, "");
              // Nothing is converted: "yes", 1 and [true] all read as false, just as the steps
              // given as "15" read as 0.
              EXPECT_FALSE (j.fixes || j.ended || j.submit);
              EXPECT_EQ (j.steps, 0);
              EXPECT_TRUE (j.tags.isEmpty());
              EXPECT_EQ (j.created, 0.0);
              EXPECT_EQ (j.legacyPluginNum, 0);
              EXPECT_EQ (j.state, "uploading");
              EXPECT_EQ (j.visibility, "keep");
          } },
        { "bad ids of the service", R"({"id":"jabcdef12","plugin":"../etc","serverId":"a b","steps":255,"legacyPluginNum":-4})", true,
          [] (const PublishJob& j) {
              // An id of the service with a slash, dots or a blank is emptied, but the job is
              // kept.
              EXPECT_EQ (j.plugin, "");
              EXPECT_EQ (j.serverId, "");
              // 255 comes back as 15, the value with the four low bits set, so unknown steps
              // cannot get into the record.
              EXPECT_EQ (j.steps, 15);
              EXPECT_EQ (j.legacyPluginNum, 0);
          } },
        { "service JSON is bounded", "{\"id\":\"jabcdef12\",\"reasons\":[" + juce::String::repeatedString ("{\"m\":\"" + long5000 + "\"},", 300)
                                         + "1],\"submission\":{\"__proto__\":1,\"state\":\"pending\"}}",
          true, [] (const PublishJob& j) {
              // The body holds 301 entries, 300 objects and a closing 1, of which the first 200
              // are kept; the text in each is cut as well.
              EXPECT_EQ (j.reasons.size(), 200);
              EXPECT_EQ (j.reasons[0]["m"].toString().length(), 4000);
              // This key alone is dropped: the "state" next to it is still there.
              EXPECT_FALSE (j.submission.hasProperty ("__proto__"));
              EXPECT_EQ (j.submissionState(), "pending");
          } },
    };
    for (const auto& c : cases)
    {
        const auto job = PublishJob::fromJson (parse (c.body));
        EXPECT_EQ (job != nullptr, c.kept) << c.what;
        // The null test comes first because the check is handed the job by reference.
        if (job != nullptr && c.check)
            c.check (*job);
    }
}

TEST (PublishJob, WhenAJobIsOver)
{
    struct Case { const char* state; int steps; bool ended; const char* submission; bool over; };
    // "done" is not enough: all four step bits (15) must be set and the submission must not be
    // pending. With 7 the bit of value 8 is missing, so the job goes on although ended is true.
    // "refused" is over at once, and "sent" only with ended.
    const Case cases[] = {
        { "done", 15, true, "ok", true },
        { "done", 15, true, "pending", false },
        { "done", 7, true, "", false },
        { "refused", 0, false, "", true },
        { "sent", 0, true, "", true },     // the service rejected or failed it
        { "sent", 0, false, "", false },
        { "offline", 0, false, "", false },
        { "uploading", 0, false, "", false },
    };
    for (const auto& c : cases)
    {
        PublishJob job;
        job.state = c.state;
        job.steps = c.steps;
        job.ended = c.ended;
        // An empty string leaves the submission void, as in a job without one.
        if (*c.submission != 0)
            job.submission = juce::JSON::parse (juce::String ("{\"state\":\"") + c.submission + "\"}");
        EXPECT_EQ (job.isOver(), c.over) << c.state << " " << c.steps << " " << c.submission;
    }
}
