// plim-catalog driven as a real process, on files made here: tags and cover
// art in several formats, duplicates, damaged files, bulk metadata, removal,
// corrections, the command line's conventions and shared catalogs.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/catalog/lmdb/catalog.h"
#include "platform/fingerprint/fingerprint_params.h"
#include "tests/platform/catalog/catalog_test_support.h"
#include "tests/support/audio_fixtures.h"
#include "tests/support/process.h"

namespace plim {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

namespace fs = std::filesystem;
using plim::testing::ProcessResult;
using plim::testing::runProcess;
using plim::testing::TemporaryDirectory;

constexpr double kClipS = 6.0;

// A JSON line's string and number fields (arrays of strings joined by ';'),
// enough to read back what `list --json` writes.
std::map<std::string, std::string> ParseJsonObject(const std::string& line) {
  std::map<std::string, std::string> fields;
  std::size_t i = 0;
  auto expect = [&](char c) {
    if (i >= line.size() || line[i] != c)
      throw std::runtime_error("bad JSON at " + std::to_string(i) + ": " + line);
    ++i;
  };
  auto string_value = [&] {
    expect('"');
    std::string out;
    while (i < line.size() && line[i] != '"') {
      if (line[i] == '\\') {
        char e = line.at(++i);
        out.push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e);
      } else {
        out.push_back(line[i]);
      }
      ++i;
    }
    expect('"');
    return out;
  };
  expect('{');
  while (line.at(i) != '}') {
    std::string key = string_value();
    expect(':');
    if (line[i] == '"') {
      fields[key] = string_value();
    } else if (line[i] == '[') {
      ++i;
      std::string joined;
      while (line.at(i) != ']') {
        if (!joined.empty()) joined += ';';
        joined += string_value();
        if (line[i] == ',') ++i;
      }
      ++i;
      fields[key] = joined;
    } else {
      std::size_t end = line.find_first_of(",}", i);
      fields[key] = line.substr(i, end - i);
      i = end;
    }
    if (line[i] == ',') ++i;
  }
  return fields;
}

class PlimCatalogTest : public ::testing::Test {
 protected:
  std::string catalog_dir() const { return temp_.file("catalog"); }

  ProcessResult Run(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), {PLIM_CATALOG_PATH, "--catalog", catalog_dir()});
    return runProcess(arguments);
  }

  // Writes a melody of seed `seed` as `name` (the codec follows the
  // extension) with `tags` as ffmpeg metadata, and `cover` as attached
  // picture when not empty.
  std::string MakeSong(const std::string& name, std::uint32_t seed,
                       const std::map<std::string, std::string>& tags = {},
                       const std::string& cover = "") const {
    std::string wav = temp_.file("source-" + std::to_string(seed) + ".wav");
    if (!fs::exists(wav)) plim::testing::writeWav(plim::testing::makeMelody(seed, kClipS), wav);
    std::string out = temp_.file(name);
    fs::create_directories(fs::path(out).parent_path());
    std::vector<std::string> options;
    if (!cover.empty()) {
      options = {"-i", cover, "-map", "0", "-map", "1", "-c:v", "copy"};
      options.insert(options.end(), {"-disposition:v", "attached_pic"});
    }
    std::string extension = fs::path(name).extension().string();
    if (extension == ".mp3") options.insert(options.end(), {"-c:a", "libmp3lame", "-b:a", "128k"});
    if (extension == ".m4a") options.insert(options.end(), {"-c:a", "aac", "-b:a", "128k"});
    if (extension == ".ogg") options.insert(options.end(), {"-c:a", "libvorbis"});
    for (const auto& [key, value] : tags)
      options.insert(options.end(), {"-metadata", key + "=" + value});
    plim::testing::runFfmpeg(wav, options, out);
    return out;
  }

  std::string MakeCover(const std::string& name, const std::string& color) const {
    std::string out = temp_.file(name);
    ProcessResult result =
        runProcess({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "color=c=" + color + ":s=32x32", "-frames:v", "1", out});
    if (result.exit_status != 0) throw std::runtime_error("ffmpeg: " + result.standard_error);
    return out;
  }

  // The catalog's recordings, by title.
  std::map<std::string, std::map<std::string, std::string>> ListByTitle() const {
    ProcessResult list = Run({"list", "--json"});
    EXPECT_EQ(list.exit_status, 0) << list.standard_error;
    std::map<std::string, std::map<std::string, std::string>> by_title;
    std::size_t start = 0;
    while (start < list.standard_output.size()) {
      std::size_t end = list.standard_output.find('\n', start);
      auto fields = ParseJsonObject(list.standard_output.substr(start, end - start));
      by_title[fields["title"]] = fields;
      start = end + 1;
    }
    return by_title;
  }

  std::vector<std::string> ArtworkFiles() const {
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(catalog_dir() + "/artwork")) {
      if (entry.path().filename().string()[0] != '.') files.push_back(entry.path().string());
    }
    return files;
  }

  TemporaryDirectory temp_;
};

TEST_F(PlimCatalogTest, ReadsTagsAndCoverArtOfEachFormat) {
  std::string red = MakeCover("red.png", "red");
  std::string blue = MakeCover("blue.jpg", "blue");
  // What list shows is the tags (the title by default the file's name), and
  // the cover art kept in the catalog.
  struct Case {
    std::string file;
    std::map<std::string, std::string> tags;
    std::string cover, artwork_extension;
  };
  std::vector<Case> cases = {
      {"in/a.mp3",
       {{"title", "Song A"}, {"artist", "Ärtist"}, {"album", "One"}, {"genre", "Jazz"}},
       red,
       ".png"},
      {"in/b.flac",
       {{"title", "Song B"}, {"artist", "B"}, {"album", "Two"}, {"ISRC", "USRC17607839"}},
       red,
       ".png"},
      {"in/c.m4a", {{"title", "Song C"}, {"artist", "C"}}, blue, ".jpg"},
      {"in/d.ogg", {{"title", "Song D"}, {"artist", "D"}, {"genre", "Rock"}}, "", ""},
      {"in/no title.flac", {{"artist", "E"}}, "", ""},
  };
  std::uint32_t seed = 1;
  for (const Case& c : cases) MakeSong(c.file, seed++, c.tags, c.cover);

  ProcessResult add = Run({"add", temp_.file("in")});
  ASSERT_EQ(add.exit_status, 0) << add.standard_error;
  EXPECT_THAT(add.standard_error, HasSubstr("added 5, updated 0, skipped 0"));

  auto by_title = ListByTitle();
  ASSERT_EQ(by_title.size(), cases.size());
  for (Case c : cases) {
    SCOPED_TRACE(c.file);
    if (!c.tags.count("title")) c.tags["title"] = fs::path(c.file).stem().string();
    auto& fields = by_title[c.tags["title"]];
    EXPECT_EQ(fields["artist"], c.tags["artist"]);
    EXPECT_EQ(fields["album"], c.tags["album"]);
    EXPECT_EQ(fields["genres"], c.tags["genre"]);
    EXPECT_EQ(fields["path"], temp_.file(c.file));
    EXPECT_NEAR(std::stod(fields["duration_s"]), kClipS, 0.1);
    EXPECT_GT(std::stoul(fields["landmark_count"]), 20u);
    if (c.artwork_extension.empty()) {
      EXPECT_EQ(fields["artwork_url"], "");
    } else {
      ASSERT_EQ(fields["artwork_url"].rfind("file://" + catalog_dir() + "/artwork/", 0), 0u)
          << fields["artwork_url"];
      EXPECT_EQ(fs::path(fields["artwork_url"]).extension(), c.artwork_extension);
      EXPECT_TRUE(fs::exists(fields["artwork_url"].substr(7)));
    }
  }
  EXPECT_EQ(by_title["Song B"]["isrc"], "USRC17607839");
  EXPECT_EQ(by_title["Song A"]["artwork_url"], by_title["Song B"]["artwork_url"])
      << "one picture, stored once";
  EXPECT_EQ(ArtworkFiles().size(), 2u);

  // A tag of several values keeps its first, and says so once for the file.
  const std::string several =
      MakeSong("several.flac", 9, {{"TITLX", "Living Caves"}, {"title", "Crossroads"}});
  std::string bytes = plim::testing::readBytes(several);
  bytes.replace(bytes.find("TITLX="), 6, "title=");
  plim::testing::writeBytes(several, bytes);
  ProcessResult added = Run({"add", several});
  EXPECT_THAT(added.standard_error,
              HasSubstr("several.flac\": its TITLE tag holds 2 values, of which only the "
                        "first, \"Living Caves\", is kept\n"));
  EXPECT_TRUE(ListByTitle().count("Living Caves"));

  // A tag of megabytes is cut when stored, and add says so once for the file.
  const std::string title(100000, 't');
  const ProcessResult cut =
      Run({"add", MakeSong("long.flac", 10, {{"title", title}, {"artist", "Short"}})});
  EXPECT_EQ(cut.exit_status, 0) << cut.standard_error;
  EXPECT_THAT(cut.standard_error, HasSubstr("are cut to 4096 bytes each"));
  EXPECT_EQ(ListByTitle()[title.substr(0, 4096)]["artist"], "Short");
}

TEST_F(PlimCatalogTest, SkipsWhatIsAlreadyThereAndReportsBadFiles) {
  MakeSong("music/one.flac", 1, {{"title", "One"}});
  MakeSong("music/sub/two.ogg", 2, {{"title", "Two"}});
  MakeSong("music/.hidden/three.flac", 3);
  std::ofstream(temp_.file("music/notes.txt")) << "not audio, and not named as audio\n";
  // A name with a line feed and terminal controls is reported on one line, escaped.
  const std::string broken = temp_.file("music/bro\nken\x1b]0;x\x07.mp3");
  std::ofstream(broken) << "this is no mp3";
  std::ofstream(temp_.file("music/empty.flac"));
  // Two seconds of silence: no landmarks, so it could never be matched.
  const std::string silence = temp_.file("music/silence.wav");
  plim::testing::writeWav(plim::testing::Audio{44100, 1, std::vector<float>(88200, 0.0f)}, silence);
  // A rate the WAV reader takes and the signature refuses: its message, from
  // below the audio layer, must still name the file among many.
  plim::testing::writeWav(plim::testing::makeMelody(5, 2.0, 5000), temp_.file("music/slow.wav"));

  ProcessResult first = Run({"add", "--jobs", "2", temp_.file("music")});
  EXPECT_EQ(first.exit_status, 1) << "a file failed";
  EXPECT_THAT(first.standard_error, HasSubstr("bro\\nken\\x1b]0;x\\x07.mp3\" "));
  EXPECT_THAT(first.standard_error, HasSubstr("empty.flac\" is empty"));
  EXPECT_THAT(first.standard_error,
              HasSubstr("silence.wav\" can't be matched: its 2.00 seconds of audio "
                        "hold no landmarks"));
  EXPECT_THAT(first.standard_error, HasSubstr("slow.wav\": The audio can't be used"));
  for (std::size_t start = 0; start < first.standard_error.size();
       start = first.standard_error.find('\n', start) + 1) {
    EXPECT_EQ(first.standard_error.compare(start, 14, "plim-catalog: "), 0) << first.standard_error;
  }
  EXPECT_THAT(first.standard_error, Not(HasSubstr("notes.txt")));
  // Every program that reads the empty file says the same of it.
  plim::testing::ProcessOptions with_catalog;
  with_catalog.environment["PLIM_CATALOG"] = catalog_dir();
  for (const ProcessResult& read :
       {Run({"match", temp_.file("music/empty.flac")}),
        runProcess({PLIM_SHAZAMKIT_PATH, temp_.file("music/empty.flac")}, with_catalog)}) {
    EXPECT_THAT(read.standard_output + read.standard_error, HasSubstr("\" is empty."));
  }
  EXPECT_THAT(
      first.standard_error,
      HasSubstr("added 2, updated 0, skipped 0 (already in the catalog), failed 4, 1 not audio"));
  EXPECT_THAT(first.standard_error, Not(HasSubstr("\r")))
      << "no progress bar when not on a terminal";
  auto titles = ListByTitle();
  EXPECT_EQ(titles.size(), 2u);
  EXPECT_TRUE(titles.count("One") && titles.count("Two"));

  // The same audio under other tags is a duplicate.
  MakeSong("music/copy of one.flac", 1, {{"title", "Other tags, same audio"}});
  ProcessResult copy = Run({"add", temp_.file("music/copy of one.flac")});
  EXPECT_EQ(copy.exit_status, 0) << copy.standard_error;
  EXPECT_THAT(copy.standard_error, HasSubstr("added 0, updated 0, skipped 1"));
  EXPECT_THAT(copy.standard_error,
              HasSubstr("holds the same audio as recording " + titles["One"]["id"] + " (\"" +
                        temp_.file("music/one.flac") + "\")"));

  // Again, with the bad file gone: everything is skipped.
  fs::remove(broken);
  fs::remove(temp_.file("music/empty.flac"));
  fs::remove(silence);
  fs::remove(temp_.file("music/slow.wav"));
  ProcessResult again = Run({"add", temp_.file("music")});
  EXPECT_EQ(again.exit_status, 0) << again.standard_error;
  EXPECT_THAT(again.standard_error, HasSubstr("added 0, updated 0, skipped 3"));
  EXPECT_THAT(again.standard_error, Not(HasSubstr("real time")))
      << "no speed when nothing was indexed";

  // A file changed in place replaces its recording.
  MakeSong("music/one.flac", 4, {{"title", "One, remastered"}});
  ProcessResult changed = Run({"add", temp_.file("music/one.flac")});
  EXPECT_THAT(changed.standard_error, HasSubstr("added 0, updated 1"));
  titles = ListByTitle();
  EXPECT_EQ(titles.size(), 2u);
  EXPECT_TRUE(titles.count("One, remastered"));
}

TEST_F(PlimCatalogTest, TakesMetadataFromACsvAndTheCommandLine) {
  MakeSong("bulk/x.flac", 1, {{"title", "Tag title"}, {"artist", "Tag artist"}});
  MakeSong("bulk/y.ogg", 2);
  std::string cover = MakeCover("bulk/art.png", "green");
  std::ofstream(temp_.file("bulk/meta.csv")) << "title,path,artist,genre,artwork,isrc\r\n"
                                             << "\"Quoted, with \"\"quotes\"\"\",x.flac,CSV "
                                                "artist,Jazz; Funk,https://example.org/x.jpg,\r\n"
                                             << "Why,y.ogg,,,art.png,GBAAA0000001\r\n";
  ProcessResult add = Run({"add", "--metadata", temp_.file("bulk/meta.csv")});
  ASSERT_EQ(add.exit_status, 0) << add.standard_error;
  auto titles = ListByTitle();
  ASSERT_EQ(titles.size(), 2u);
  auto& x = titles["Quoted, with \"quotes\""];
  EXPECT_EQ(x["artist"], "CSV artist");
  EXPECT_EQ(x["genres"], "Jazz;Funk");
  EXPECT_EQ(x["artwork_url"], "https://example.org/x.jpg");
  auto& y = titles["Why"];
  EXPECT_EQ(y["artist"], "") << "an empty cell leaves the tag, and there is none";
  EXPECT_EQ(y["isrc"], "GBAAA0000001");
  EXPECT_EQ(fs::path(y["artwork_url"]).extension(), ".png");

  MakeSong("cli/z.flac", 3, {{"title", "Tag"}, {"artist", "Tag"}});
  ProcessResult cli =
      Run({"add", "--artist", "Given", "--title", "Given title", "--album", "Given album",
           "--artwork", "https://example.org/z.png", temp_.file("cli/z.flac")});
  ASSERT_EQ(cli.exit_status, 0) << cli.standard_error;
  auto z = ListByTitle()["Given title"];
  EXPECT_EQ(z["artist"], "Given");
  EXPECT_EQ(z["album"], "Given album");
  EXPECT_EQ(z["artwork_url"], "https://example.org/z.png");
}

TEST_F(PlimCatalogTest, RemovesByIdByPathByFolderAndWhatIsGone) {
  std::string cover = MakeCover("cover.png", "red");
  std::string one = MakeSong("one.mp3", 1, {{"title", "One"}}, cover);
  MakeSong("two.mp3", 2, {{"title", "Two"}}, cover);
  MakeSong("three.flac", 3, {{"title", "Three"}});
  MakeSong("dir/four.flac", 4, {{"title", "Four"}});
  MakeSong("dir/sub/five.flac", 5, {{"title", "Five"}});
  std::string six = MakeSong("dir2/six.flac", 6, {{"title", "Six"}});
  ASSERT_EQ(
      Run({"add", one, temp_.file("two.mp3"), temp_.file("three.flac"), temp_.file("dir"), six})
          .exit_status,
      0);
  ASSERT_EQ(ArtworkFiles().size(), 1u);

  ProcessResult dry_folder = Run({"--quiet", "remove", "--dry-run", temp_.file("dir")});
  EXPECT_EQ(dry_folder.exit_status, 0) << dry_folder.standard_error;
  EXPECT_THAT(dry_folder.standard_output, HasSubstr("would remove "));
  EXPECT_THAT(dry_folder.standard_output, HasSubstr("\tFour\t" + temp_.file("dir/four.flac")));
  EXPECT_THAT(dry_folder.standard_output, HasSubstr("\tFive\t"));
  EXPECT_EQ(ListByTitle().size(), 6u) << "nothing removed";
  ProcessResult folder = Run({"--quiet", "remove", temp_.file("dir")});
  EXPECT_EQ(folder.exit_status, 0) << folder.standard_error;
  EXPECT_EQ(ListByTitle().size(), 4u) << "four and five went, not six in dir2";
  fs::remove(six);
  ProcessResult dry = Run({"prune", "--dry-run"});
  EXPECT_THAT(dry.standard_output, HasSubstr("would remove"));
  EXPECT_EQ(ListByTitle().size(), 4u);
  ProcessResult prune = Run({"prune"});
  EXPECT_THAT(prune.standard_error, HasSubstr("1 recording pruned\n"));
  EXPECT_FALSE(ListByTitle().count("Six"));

  fs::remove(one);
  ProcessResult by_path = Run({"--quiet", "remove", one});
  EXPECT_EQ(by_path.exit_status, 0) << by_path.standard_error;
  EXPECT_EQ(by_path.standard_output, "");
  EXPECT_EQ(ArtworkFiles().size(), 1u) << "two.mp3 still uses the cover";
  std::string two_id = ListByTitle()["Two"]["id"];
  ProcessResult by_id = Run({"remove", two_id, "999"});
  EXPECT_EQ(by_id.exit_status, 1) << "999 is not there";
  EXPECT_THAT(by_id.standard_error, HasSubstr("\"999\""));
  EXPECT_TRUE(ArtworkFiles().empty()) << "the cover went with its last user";

  auto titles = ListByTitle();
  ASSERT_EQ(titles.size(), 1u);
  ASSERT_TRUE(titles.count("Three"));
  // Files are decoded in parallel, so ids follow the order they finished in.
  std::string three_id = titles["Three"]["id"];
  ProcessResult stats = Run({"stats"});
  EXPECT_EQ(stats.exit_status, 0);
  EXPECT_THAT(stats.standard_output, HasSubstr("recordings: 1\n"));
  ProcessResult plain = Run({"list"});
  EXPECT_EQ(plain.standard_output, "ID\tARTIST\tTITLE\tDURATION\tPATH\n" + three_id +
                                       "\t\tThree\t0:06\t" + temp_.file("three.flac") + "\n");
}

TEST_F(PlimCatalogTest, FollowsCommandLineConventions) {
  ProcessResult missing = Run({"list"});
  EXPECT_EQ(missing.exit_status, 1);
  EXPECT_EQ(missing.standard_error, "plim-catalog: There is no catalog at \"" + catalog_dir() +
                                        "\": add recordings with plim-catalog add\n");
  ASSERT_EQ(Run({"add", MakeSong("a.flac", 1, {{"title", "A"}})}).exit_status, 0);
  const std::string versions =
      "fingerprint version " + std::to_string(fingerprint::kFingerprintVersion) +
      "\ncatalog format version " + std::to_string(catalog::CatalogFormatVersion()) + "\n";
  struct Case {
    std::vector<std::string> arguments;  // after the program, no --catalog added
    int exit_status;
    std::string output_part;  // in standard output
    std::string error_part;   // in standard error
  };
  const std::string dir = catalog_dir();
  std::vector<Case> cases = {
      {{"--version"}, 0, versions, ""},
      {{"help"}, 0, "Verbs:", ""},
      {{}, 2, "", "Verbs:"},
      {{"help", "edit"}, 0, "--genre", ""},
      {{"add", "--help"}, 0, "--dry-run", ""},
      {{"lis"}, 2, "", "unknown command \"lis\" (did you mean \"list\"?)"},
      {{"help", "shwo"}, 2, "", "(did you mean \"show\"?)"},
      {{"list", "--jsn"}, 2, "", "unknown option \"--jsn\" (did you mean \"--json\"?)"},
      {{"frobnicate"}, 2, "", "unknown command \"frobnicate\"; plim-catalog help"},
      {{"--catalog", dir, "add"}, 2, "", "add needs files or folders"},
      {{"--catalog", dir, "edit", "1"}, 2, "", "nothing to change"},
      {{"stats", "--catalog", dir, "--json"}, 0, "\"recordings\":1,", ""},
      {{"--json", "show", "--catalog", dir, temp_.file("a.flac")}, 0, "\"title\":\"A\"", ""},
      // The option parser's own errors, in the words the help uses.
      {{"show"}, 2, "", "plim-catalog: show needs ID|PATH ("},
      {{"add", "--jobs", "abc"}, 2, "", "--jobs takes a whole number from 1 to 1024, not \"abc\""},
      {{"match", "-j0", "x"}, 2, "", "--jobs takes a whole number from 1 to 1024, not \"0\""},
      {{"clean", "--older-than", "-5"}, 2, "", "a number of seconds, 0 or more, not \"-5\""},
      {{"-V"}, 2, "", "unknown option \"-V\" (did you mean \"--version\"?)"},
      {{"list", "-qz"}, 2, "", "unknown option \"-z\"; see plim-catalog help list"},
      {{"list", "-J"}, 2, "", "(did you mean \"--json\"?)"},
      {{"show", "1", "2"}, 2, "", "\"2\""},
      {{"list", "--catalog"}, 2, "", "--catalog needs a value (DIR|redis://"},
      // A Redis catalog is reached as one, by every verb (nothing listens on port 1).
      {{"verify", "--catalog", "redis://u:s3cret@127.0.0.1:1/x"},
       1,
       "",
       "127.0.0.1:1 can't be reached"},
      {{"list", "--catalog", "redis://u:s3cret@h:1,/x"}, 1, "", "is not a Redis catalog location"},
      {{"help"}, 0, "--catalog DIR|redis://", ""},
      {{"--json"}, 2, "", "no command given"},
      // --json is honoured, or refused when a verb has no data to write.
      {{"--catalog", dir, "add", "--json", temp_.file("a.flac")}, 2, "", "add has no data"},
      {{"--catalog", dir, "clean", "--json"}, 2, "", "clean has no data"},
      {{"--catalog", dir, "rebuild", "--json"}, 2, "", "rebuild has no data"},
      {{"copy", "--json", dir, dir + "2"}, 2, "", "copy has no data"},
      {{"--catalog", dir, "-q", "remove", "--json", "-n", temp_.file("a.flac")},
       0,
       "{\"action\":\"would remove\",\"id\":1,",
       ""},
      {{"--catalog", dir, "remove", "--json", temp_.file("a.flac")},
       0,
       "{\"action\":\"removed\",\"id\":1,\"artist\":\"\",\"title\":\"A\",\"path\":\"" +
           temp_.file("a.flac") + "\",\"copy\":false}\n",
       ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {PLIM_CATALOG_PATH};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    SCOPED_TRACE(argv.back());
    ProcessResult result = runProcess(argv);
    EXPECT_EQ(result.exit_status, c.exit_status) << result.standard_error;
    EXPECT_THAT(result.standard_output, HasSubstr(c.output_part));
    EXPECT_THAT(result.standard_error, HasSubstr(c.error_part));
    EXPECT_THAT(result.standard_error, Not(HasSubstr("s3cret"))) << "a password is never shown";
    if (c.exit_status == 2 && !c.arguments.empty()) {
      EXPECT_EQ(result.standard_error.rfind("plim-catalog: ", 0), 0u);
      EXPECT_EQ(std::count(result.standard_error.begin(), result.standard_error.end(), '\n'), 1);
    }
  }
}

TEST_F(PlimCatalogTest, ListsWithFiltersAndWritesPathsPlainInJson) {
  MakeSong("music/a.flac", 1, {{"title", "Alpha"}, {"artist", "Quiet Riot"}, {"album", "First"}});
  MakeSong("music/sub/c.flac", 3, {{"title", "Gamma"}, {"album", "First"}});
  MakeSong("music2/b.ogg", 2, {{"title", "Beta"}});
  ASSERT_EQ(Run({"add", temp_.file("music"), temp_.file("music2")}).exit_status, 0);
  const std::string music = temp_.file("music");
  struct Case {
    std::vector<std::string> filter;
    std::set<std::string> titles;
  };
  std::vector<Case> cases = {
      {{}, {"Alpha", "Beta", "Gamma"}},
      {{"--artist", "RIOT"}, {"Alpha"}},
      {{"--title", "eta"}, {"Beta"}},
      {{"--album", "first"}, {"Alpha", "Gamma"}},
      {{"--under", music}, {"Alpha", "Gamma"}},
      {{"--under", music + "/"}, {"Alpha", "Gamma"}},
      {{"--under", music, "--title", "gam"}, {"Gamma"}},
      {{"--album", "none"}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {"list", "--json"};
    argv.insert(argv.end(), c.filter.begin(), c.filter.end());
    ProcessResult json = Run(argv);
    std::set<std::string> titles;
    std::istringstream lines(json.standard_output);
    for (std::string line; std::getline(lines, line);)
      titles.insert(ParseJsonObject(line)["title"]);
    EXPECT_EQ(titles, c.titles) << argv.back();
    argv.erase(argv.begin() + 1);
    ProcessResult text = Run(argv);
    EXPECT_EQ(static_cast<std::size_t>(
                  std::count(text.standard_output.begin(), text.standard_output.end(), '\n')),
              c.titles.size() + 1)
        << "a header and a line each: " << text.standard_output;
  }
  ProcessResult json = Run({"list", "--json", "--title", "Alpha"});
  EXPECT_THAT(json.standard_output, HasSubstr("\"path\":\"" + temp_.file("music/a.flac") + "\""))
      << "slashes as they are";
  EXPECT_EQ(Run({"show", "--json", temp_.file("music/a.flac")}).standard_output,
            json.standard_output);
}

// The first byte in `text` a terminal could act on (C0 controls other than
// tab and line feed, DEL, C1 in UTF-8, bytes that are not UTF-8), or npos.
std::size_t ControlByteIn(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f) return i;
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0)
      return i;
    if (c == 0xff || c == 0xfe) return i;
  }
  return std::string::npos;
}

// Tags and paths come from anywhere: no text output may pass on a sequence
// that retitles or clears the terminal, and none may drop or change a field.
TEST_F(PlimCatalogTest, EscapesControlCharactersInEveryTextOutput) {
  const std::string osc = "\x1b]0;pwned\x07";
  const std::string dcs = "\x1bP1$r\x1b\\";
  const std::string song = MakeSong(
      "in/new\nline.flac", 1,
      {{"title", osc + "Title"}, {"artist", dcs + "Art\xc2\x9b"}, {"album", "Alb\xff\x01um"}});
  MakeSong("in/b.flac", 2);
  std::ofstream(temp_.file("meta.csv"))
      << "path,title,artist\n"
      << temp_.file("in/b.flac") << ",Nul" << std::string(1, '\0') << "title,\x1b[2J\n";
  ASSERT_EQ(Run({"add", temp_.file("in/new\nline.flac")}).exit_status, 0);
  ASSERT_EQ(Run({"add", "--metadata", temp_.file("meta.csv")}).exit_status, 0);

  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> shown;  // in standard output or error
  };
  const Case cases[] = {
      {{"list"},
       {"\\x1bP1$r\\x1b\\\\Art\\u009b\t\\x1b]0;pwned\\x07Title", "in/new\\nline.flac",
        "Nul\\x00title"}},
      {{"show", "1"},
       {"title: \\x1b]0;pwned\\x07Title", "album: Alb\xef\xbf\xbd\\x01um",
        "path: " + temp_.file("in/new\\nline.flac")}},
      {{"show", "2"}, {"artist: \\x1b[2J"}},
      {{"match", song}, {"\\x1b]0;pwned\\x07Title"}},
      {{"match", temp_.file("in")}, {"\"" + temp_.file("in/new\\nline.flac") + "\"\t1"}},
      {{"show", "\x1b[2J"}, {"no recording \"\\x1b[2J\""}},
      {{"list", "--\x1b]0;x\x07"}, {"\\x1b]0;x\\x07"}},
      {{"list", "--json"}, {"\\u001b]0;pwned\\u0007Title", "Art\\u009b", "Nul\\u0000title"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const ProcessResult result = Run(c.arguments);
    const std::string both = result.standard_output + result.standard_error;
    EXPECT_EQ(ControlByteIn(both), std::string::npos) << both;
    for (const std::string& text : c.shown) EXPECT_THAT(both, HasSubstr(text));
  }
}

// Artwork files are taken only when they are regular files holding a
// picture of bounded size, never through a link out of the catalog, and the
// catalog's copy of a picture is readable by no one who could not read it.
TEST_F(PlimCatalogTest, TakesOnlyPictureFilesAsArtwork) {
  const std::string song = MakeSong("a.flac", 1);
  const std::string png_magic = "\x89PNG\r\n\x1a\n";
  const std::string secret = temp_.file("secret.png");
  plim::testing::writeBytes(secret, png_magic + "the secret");
  fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
  const std::string text = temp_.file("notes.txt");
  plim::testing::writeBytes(text, "root:x:0:0:root:/root:/bin/bash\n");
  const std::string pipe = temp_.file("pipe.png");
  ASSERT_EQ(mkfifo(pipe.c_str(), 0644), 0);
  const std::string big = temp_.file("big.png");
  plim::testing::writeBytes(big, png_magic);
  fs::resize_file(big, (std::uintmax_t{16} << 20) + 1);
  struct Case {
    std::string artwork;
    const char* refusal;
  };
  const Case cases[] = {
      {"/dev/zero", "is not a regular file"},
      {pipe, "is not a regular file"},
      {text, "is not a picture"},
      {big, "is larger than a picture can be"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.artwork);
    // Killed rather than left to hang or fill the memory.
    const ProcessResult add =
        runProcess({"/usr/bin/timeout", "-s", "KILL", "20", PLIM_CATALOG_PATH, "--catalog",
                    catalog_dir(), "add", "--artwork", c.artwork, song});
    EXPECT_EQ(add.exit_status, 1) << add.standard_error;
    EXPECT_THAT(add.standard_error, HasSubstr(c.refusal));
    EXPECT_TRUE(ListByTitle().empty());
  }

  const std::string cover = MakeCover("cover.png", "red");
  fs::permissions(cover, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_EQ(Run({"add", "--artwork", cover, song}).exit_status, 0);
  ASSERT_EQ(ArtworkFiles().size(), 1u);
  const std::string picture = ArtworkFiles()[0];
  const auto others_may_read = [](const fs::path& file) {
    return (fs::status(file).permissions() & (fs::perms::group_all | fs::perms::others_all)) !=
           fs::perms::none;
  };
  EXPECT_FALSE(others_may_read(picture)) << "a picture only its owner could read stays so";
  const std::string kept = temp_.file("kept");
  ASSERT_EQ(Run({"copy", catalog_dir(), kept}).exit_status, 0);
  for (const auto& entry : fs::directory_iterator(kept + "/artwork")) {
    if (entry.path().filename().string()[0] != '.') {
      EXPECT_FALSE(others_may_read(entry.path())) << "and so does its copy";
    }
  }

  // A link put in the artwork folder is not followed by copy.
  fs::remove(picture);
  fs::create_symlink(secret, picture);
  const std::string copied = temp_.file("copied");
  ProcessResult copy = Run({"copy", catalog_dir(), copied});
  EXPECT_EQ(copy.exit_status, 0) << copy.standard_error;
  for (const auto& entry : fs::directory_iterator(copied + "/artwork")) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_THAT(bytes, Not(HasSubstr("the secret"))) << entry.path();
  }
}

// The index of a snapshot naming a recording the same snapshot holds no
// record of is damage, and plim-shazamkit says so rather than "no match".
TEST_F(PlimCatalogTest, AMatchOnARecordingWithoutARecordIsDamage) {
  const std::string song = MakeSong("a.flac", 1, {{"title", "A"}});
  ASSERT_EQ(Run({"add", song}).exit_status, 0);  // recording 1
  ASSERT_EQ(Run({"add", MakeSong("b.flac", 2)}).exit_status, 0);
  plim::testing::ProcessOptions options;
  options.environment["PLIM_CATALOG"] = catalog_dir();
  ASSERT_THAT(runProcess({PLIM_SHAZAMKIT_PATH, song}, options).standard_output,
              HasSubstr("\"matched\":true"));
  catalog::testing::ChangeTable(catalog_dir(), "recordings", MDB_INTEGERKEY,
                                [](MDB_txn* txn, MDB_dbi recordings) {
                                  catalog::RecordingId id = 1;
                                  MDB_val key{sizeof id, &id};
                                  ASSERT_EQ(mdb_del(txn, recordings, &key, nullptr), 0);
                                });

  const ProcessResult answer = runProcess({PLIM_SHAZAMKIT_PATH, song}, options);
  EXPECT_THAT(answer.standard_output,
              HasSubstr("is damaged: the record of recording 1 is missing, while its landmarks"));
  EXPECT_THAT(answer.standard_output, HasSubstr("plim-catalog rebuild --repair"));
  // Asked for by id, it is damage too, not a recording that is not there.
  const ProcessResult show = Run({"show", "1"});
  EXPECT_EQ(show.exit_status, 1);
  EXPECT_THAT(show.standard_error, HasSubstr("is damaged: the record of recording 1 is missing"));
}

// An add that stops on an error outside a batch of new recordings (here
// the damaged peaks of the recording a file holds the same music as) counts
// that file as failed in its one summary.
TEST_F(PlimCatalogTest, AnAddStoppedByAnErrorCountsItInTheSummary) {
  ASSERT_EQ(Run({"add", MakeSong("one.flac", 1)}).exit_status, 0);
  catalog::testing::ChangeTable(catalog_dir(), "peaks", 0, [](MDB_txn* txn, MDB_dbi peaks) {
    MDB_cursor* cursor = nullptr;
    ASSERT_EQ(mdb_cursor_open(txn, peaks, &cursor), 0);
    MDB_val key, data;
    ASSERT_EQ(mdb_cursor_get(cursor, &key, &data, MDB_FIRST), 0);
    std::string damaged(static_cast<const char*>(data.mv_data), data.mv_size);
    damaged[damaged.size() / 2] ^= 0x5a;
    data = {damaged.size(), damaged.data()};
    ASSERT_EQ(mdb_cursor_put(cursor, &key, &data, MDB_CURRENT), 0);
    mdb_cursor_close(cursor);
  });

  const ProcessResult add = Run({"add", MakeSong("one.ogg", 1)});
  EXPECT_EQ(add.exit_status, 1);
  EXPECT_THAT(add.standard_error, HasSubstr("is damaged"));
  EXPECT_THAT(add.standard_error, HasSubstr("failed 1")) << add.standard_error;
}

TEST_F(PlimCatalogTest, CorrectsMetadataKeepingIds) {
  MakeSong("m/x.flac", 1, {{"title", "X"}});
  MakeSong("m/y.flac", 2, {{"title", "Y"}});
  std::string cover = MakeCover("cover.png", "red");
  ASSERT_EQ(Run({"add", temp_.file("m")}).exit_status, 0);
  auto before = ListByTitle();
  const std::string x_id = before["X"]["id"], y_id = before["Y"]["id"];

  ProcessResult edit =
      Run({"edit", temp_.file("m/x.flac"), "--artist", "A", "--album", "Al", "--isrc",
           "GBAAA0000002", "--genre", "Jazz", "--genre", "Funk", "--artwork", cover});
  ASSERT_EQ(edit.exit_status, 0) << edit.standard_error;
  std::ofstream(temp_.file("fix.csv")) << "path,title,artwork\n"
                                       << "m/y.flac,Y fixed,https://example.org/y.jpg\n";
  ASSERT_EQ(Run({"edit", "--metadata", temp_.file("fix.csv")}).exit_status, 0);
  auto after = ListByTitle();
  EXPECT_EQ(after["X"]["id"], x_id);
  EXPECT_EQ(after["X"]["artist"], "A");
  EXPECT_EQ(after["X"]["album"], "Al");
  EXPECT_EQ(after["X"]["isrc"], "GBAAA0000002");
  EXPECT_EQ(after["X"]["genres"], "Jazz;Funk");
  EXPECT_EQ(after["X"]["landmark_count"], before["X"]["landmark_count"]);
  EXPECT_EQ(ArtworkFiles().size(), 1u);
  EXPECT_EQ(after["Y fixed"]["id"], y_id);
  EXPECT_EQ(after["Y fixed"]["artwork_url"], "https://example.org/y.jpg");
  // Refused, a dry run, or a CSV file with a wrong row: nothing changes.
  std::ofstream(temp_.file("wrong.csv")) << "path,title\n"
                                         << "m/y.flac,Y wrong\n"
                                         << "m/gone.flac,Gone\n"
                                         << "m/x.flac,\n"
                                         << "m/y.flac,Y wrong again\n";
  const struct {
    std::vector<std::string> arguments;
    int exit_status;
    std::string output, error_part;
  } unchanged[] = {
      {{"edit", "--metadata", temp_.file("wrong.csv")},
       1,
       "",
       "\"" + temp_.file("wrong.csv") + "\", line 3: There is no recording \"" +
           temp_.file("m/gone.flac") + "\""},
      {{"edit", "--metadata", temp_.file("wrong.csv")}, 1, "", ", line 4: nothing to change"},
      {{"edit", x_id, "--metadata", temp_.file("fix.csv")}, 2, "", "not both"},
      {{"edit", "-n", x_id, "--title", "Dry"},
       0,
       "would edit " + x_id + "\tA\tDry\t" + temp_.file("m/x.flac") + "\n",
       ""},
  };
  for (const auto& c : unchanged) {
    SCOPED_TRACE(c.arguments.back());
    ProcessResult result = Run(c.arguments);
    EXPECT_EQ(result.exit_status, c.exit_status);
    EXPECT_EQ(result.standard_output, c.output);
    EXPECT_THAT(result.standard_error, HasSubstr(c.error_part));
    EXPECT_THAT(result.standard_error, Not(HasSubstr("s3cret"))) << "a password is never shown";
  }
  EXPECT_EQ(ListByTitle(), after);
  ASSERT_EQ(Run({"edit", x_id, "--artwork", "https://example.org/x.jpg"}).exit_status, 0);
  EXPECT_TRUE(ArtworkFiles().empty()) << "the picture went with its last user";
  EXPECT_EQ(Run({"edit", "999", "--title", "T"}).exit_status, 1);

  // Tags changed in the file, audio not: skipped with a hint, then read with --update-tags.
  MakeSong("m/x.flac", 1, {{"title", "X retagged"}});
  // The dry run foretells both.
  for (const auto& [flag, word] :
       std::map<std::string, std::string>{{"-q", "skip"}, {"--update-tags", "update"}}) {
    EXPECT_THAT(Run({"add", "-n", flag, temp_.file("m/x.flac")}).standard_output,
                HasSubstr(word + "\t" + temp_.file("m/x.flac")));
  }
  ProcessResult plain = Run({"add", temp_.file("m")});
  EXPECT_THAT(plain.standard_error, HasSubstr("1 of the skipped files changed only in their tags"));
  ProcessResult update = Run({"add", "--update-tags", temp_.file("m")});
  EXPECT_THAT(update.standard_error, HasSubstr("added 0, updated 1, skipped 1"));
  EXPECT_EQ(ListByTitle()["X retagged"]["id"], x_id);

  // A dry run says what add would do and changes nothing.
  MakeSong("m/z.flac", 3);
  MakeSong("m/y.flac", 4);
  ProcessResult dry = Run({"add", "--dry-run", temp_.file("m")});
  EXPECT_EQ(dry.exit_status, 0) << dry.standard_error;
  EXPECT_EQ(dry.standard_output, "skip\t" + temp_.file("m/x.flac") + "\nupdate\t" +
                                     temp_.file("m/y.flac") + "\nadd\t" + temp_.file("m/z.flac") +
                                     "\n");
  EXPECT_EQ(ListByTitle().size(), 2u);
}

TEST_F(PlimCatalogTest, SharedReadOnlyCatalogOpensForReading) {
  std::string song = MakeSong("song.flac", 1, {{"title", "Shared"}});
  ASSERT_EQ(Run({"add", song}).exit_status, 0);
  // Root can write anything: run the programs as nobody instead.
  std::vector<std::string> as_other_user;
  if (geteuid() == 0) {
    if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "running as root without setpriv";
    as_other_user = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    fs::permissions(temp_.path(), fs::perms::owner_all | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read |
                                      fs::perms::others_exec);
  }
  const fs::perms read_only =
      fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
  for (const char* name : {"data.mdb", "lock.mdb"})
    fs::permissions(catalog_dir() + "/" + name, read_only);
  fs::permissions(catalog_dir(), read_only | fs::perms::owner_exec | fs::perms::group_exec |
                                     fs::perms::others_exec);
  auto run = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), as_other_user.begin(), as_other_user.end());
    plim::testing::ProcessOptions options;
    options.environment["PLIM_CATALOG"] = catalog_dir();
    return runProcess(argv, options);
  };
  for (const char* verb : {"list", "stats"}) {
    ProcessResult read = run({PLIM_CATALOG_PATH, verb});
    EXPECT_EQ(read.exit_status, 0) << verb << ": " << read.standard_error;
  }
  ProcessResult match = run({PLIM_CATALOG_PATH, "match", song});
  EXPECT_THAT(match.standard_output, HasSubstr("\tShared\t")) << match.standard_error;
  ProcessResult identify = run({PLIM_SHAZAMKIT_PATH, song});
  EXPECT_EQ(identify.standard_output, "{\"matched\":true,\"title\":\"Shared\"}\n")
      << identify.standard_error;
  for (const char* verb : {"remove", "add"}) {
    ProcessResult write = run({PLIM_CATALOG_PATH, verb, song});
    EXPECT_EQ(write.exit_status, 1) << verb;
    EXPECT_THAT(write.standard_error, HasSubstr("is read-only for this user"));
  }
  fs::permissions(catalog_dir(), fs::perms::owner_all);
  for (const char* name : {"data.mdb", "lock.mdb"})
    fs::permissions(catalog_dir() + "/" + name, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(ListByTitle().size(), 1u);
}

TEST_F(PlimCatalogTest, RebuildsAnOlderFingerprintsCatalogKeepingIdsAndMetadata) {
  // A catalog as an older plim left it: ids 3, 5 and 7, a picture, and one
  // recording whose file is gone. Its landmarks are of no use any more.
  const std::string files[] = {MakeSong("one.ogg", 31), MakeSong("two.flac", 32),
                               temp_.file("gone.wav")};
  const std::string cover = plim::testing::readBytes(MakeCover("cover.png", "red"));
  {
    catalog::OpenOptions older;
    older.fingerprint_version = fingerprint::kFingerprintVersion - 1;
    auto old = catalog::Catalog::Open(catalog_dir(), catalog::Catalog::Mode::kReadWrite, older);
    std::vector<catalog::NewRecording> items(3);
    for (std::size_t i = 0; i < items.size(); ++i) {
      items[i].id = static_cast<catalog::RecordingId>(3 + 2 * i);
      items[i].recording.title = "Title " + std::to_string(i);
      items[i].recording.artist = "Artist " + std::to_string(i);
      items[i].recording.source_path = files[i];
      items[i].recording.content_hash = "older-" + std::to_string(i);
      items[i].recording.duration_s = kClipS;
      items[i].landmarks = {{static_cast<std::uint32_t>(i), 0}};
    }
    items[0].artwork = catalog::Artwork{cover, "image/png"};
    old->Add(items);
  }
  const std::string clip = temp_.file("clip.wav");
  plim::testing::writeWav(plim::testing::excerpt(plim::testing::makeMelody(32, kClipS), 1, 4),
                          clip);
  plim::testing::ProcessOptions with_catalog;
  with_catalog.environment["PLIM_CATALOG"] = catalog_dir();

  // Until then both programs say, in one line, what brings it up to date:
  // plim-shazamkit as the answer's message, plim-catalog as its error.
  ProcessResult answer = runProcess({PLIM_SHAZAMKIT_PATH, clip}, with_catalog);
  ProcessResult refused = Run({"match", clip});
  EXPECT_EQ(answer.exit_status, 0);
  EXPECT_EQ(refused.exit_status, 1);
  for (const std::string& line : {answer.standard_output, refused.standard_error}) {
    EXPECT_THAT(line, HasSubstr("bring it up to date with plim-catalog rebuild"));
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  }

  ProcessResult rebuilt = Run({"rebuild"});
  EXPECT_EQ(rebuilt.exit_status, 0) << rebuilt.standard_error;
  EXPECT_THAT(rebuilt.standard_error, HasSubstr("left out recording 7"));
  EXPECT_TRUE(fs::exists(catalog_dir() + ".before-rebuild")) << "what was left out is kept";
  auto by_title = ListByTitle();
  ASSERT_EQ(by_title.size(), 2u);
  EXPECT_EQ(by_title["Title 0"]["id"], "3");
  EXPECT_EQ(by_title["Title 1"]["id"], "5");
  EXPECT_EQ(by_title["Title 1"]["artist"], "Artist 1");
  EXPECT_THAT(by_title["Title 0"]["artwork_url"], HasSubstr(catalog_dir() + "/artwork/"));
  EXPECT_EQ(ArtworkFiles().size(), 1u);

  ProcessResult named = runProcess({PLIM_SHAZAMKIT_PATH, clip}, with_catalog);
  EXPECT_EQ(named.standard_output,
            "{\"matched\":true,\"artist\":\"Artist 1\",\"title\":\"Title 1\"}\n")
      << named.standard_error;
  ProcessResult again = Run({"rebuild"});
  EXPECT_EQ(again.exit_status, 0);
  EXPECT_THAT(again.standard_error, HasSubstr("up to date"));
}

// A damaged record is named by verify (which any reader's error points
// to), and rebuild --repair makes an intact catalog of the rest.
TEST_F(PlimCatalogTest, VerifyNamesDamageAndRebuildRepairsIt) {
  MakeSong("keep.flac", 41, {{"title", "Kept Title"}});
  MakeSong("lose.ogg", 42, {{"title", "Zebra Title"}});
  ASSERT_EQ(Run({"add", temp_.file("keep.flac"), temp_.file("lose.ogg")}).exit_status, 0);
  ProcessResult intact = Run({"verify"});
  EXPECT_EQ(intact.exit_status, 0) << intact.standard_error;
  EXPECT_THAT(intact.standard_output, HasSubstr("\nintact\n"));
  auto before = ListByTitle();
  const std::string lost = "recording " + before["Zebra Title"]["id"];

  // Every copy of the title in the file, the live record's among them.
  const std::string data = catalog_dir() + "/data.mdb";
  std::string bytes = plim::testing::readBytes(data);
  for (std::size_t at = bytes.find("Zebra"); at != std::string::npos;
       at = bytes.find("Zebra", at + 1)) {
    bytes[at] = 'X';
  }
  plim::testing::writeBytes(data, bytes);

  ProcessResult list = Run({"list"});
  EXPECT_EQ(list.exit_status, 1);
  EXPECT_THAT(list.standard_error, HasSubstr("is damaged: " + lost));
  ProcessResult damaged = Run({"verify"});
  EXPECT_EQ(damaged.exit_status, 1);
  EXPECT_THAT(damaged.standard_output, HasSubstr("damaged: " + lost + ": its record is damaged"));
  EXPECT_THAT(damaged.standard_error, HasSubstr("plim-catalog rebuild --repair"));

  ProcessResult repaired = Run({"rebuild", "--repair"});
  EXPECT_EQ(repaired.exit_status, 0) << repaired.standard_error;
  EXPECT_THAT(repaired.standard_error, HasSubstr("left out " + lost));
  EXPECT_EQ(Run({"verify"}).exit_status, 0);
  auto by_title = ListByTitle();
  ASSERT_EQ(by_title.size(), 1u);
  EXPECT_EQ(by_title["Kept Title"]["id"], before["Kept Title"]["id"]);
}

// A full file system: a change that does not fit, a new catalog, and a
// catalog whose lock file must be made again each end in one line saying
// so, and the catalogs read intact once there is room again. Needs a file
// system small enough to fill, so root's tmpfs.
TEST_F(PlimCatalogTest, FullFileSystemEndsInOneLineAndLeavesCatalogsIntact) {
  const std::string disk = temp_.file("disk");
  fs::create_directory(disk);
  catalog::testing::TmpfsMount tmpfs(disk, "size=2m");
  if (!tmpfs.mounted()) GTEST_SKIP() << "mounting a small tmpfs needs root";
  const std::string one = MakeSong("one.flac", 51, {{"title", "One"}});
  const std::string two = MakeSong("two.flac", 52);
  const std::string full = disk + "/full", unlocked = disk + "/unlocked";
  for (const std::string& dir : {full, unlocked})
    ASSERT_EQ(runProcess({PLIM_CATALOG_PATH, "--catalog", dir, "add", one}).exit_status, 0);
  fs::remove(unlocked + "/lock.mdb");
  {
    std::ofstream fill(disk + "/fill", std::ios::binary);
    const std::string block(4096, 'x');
    while (fill.write(block.data(), block.size())) {
    }
  }
  plim::testing::ProcessOptions with_unlocked;
  with_unlocked.environment["PLIM_CATALOG"] = unlocked;
  const struct {
    const char* name;
    ProcessResult result;
    std::string line;  // what its one line says
  } cases[] = {
      {"add to a catalog", runProcess({PLIM_CATALOG_PATH, "--catalog", full, "-q", "add", two}),
       "Could not save a change to the catalog at \"" + full + "\": no space left on device"},
      {"add to a new catalog",
       runProcess({PLIM_CATALOG_PATH, "--catalog", disk + "/new", "-q", "add", two}),
       "no space left on device for its lock file"},
      {"list without a lock file", runProcess({PLIM_CATALOG_PATH, "--catalog", unlocked, "list"}),
       "no space left on device for its lock file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.result.exit_status, 1);
    EXPECT_THAT(c.result.standard_error, HasSubstr(c.line));
    EXPECT_EQ(std::count(c.result.standard_error.begin(), c.result.standard_error.end(), '\n'), 1)
        << c.result.standard_error;
  }
  // plim-shazamkit answers, with the reason as the result line's message.
  ProcessResult answer = runProcess({PLIM_SHAZAMKIT_PATH, one}, with_unlocked);
  EXPECT_EQ(answer.exit_status, 0);
  EXPECT_THAT(answer.standard_output, HasSubstr("no space left on device for its lock file"));

  fs::remove(disk + "/fill");
  for (const std::string& dir : {full, unlocked}) {
    SCOPED_TRACE(dir);
    EXPECT_EQ(runProcess({PLIM_CATALOG_PATH, "--catalog", dir, "verify"}).exit_status, 0);
    ProcessResult list = runProcess({PLIM_CATALOG_PATH, "--catalog", dir, "list"});
    EXPECT_THAT(list.standard_output, HasSubstr("\tOne\t"));
    EXPECT_EQ(std::count(list.standard_output.begin(), list.standard_output.end(), '\n'), 2);
  }
}

// add killed with SIGKILL at moments spread over its run: each time the
// catalog opens and verifies whole (or holds nothing yet), and an add run
// to the end on the last one finishes the job. PLIM_TEST_KILLS sets how many moments
// (8; the long run uses 24 or more).
TEST_F(PlimCatalogTest, KilledAddsLeaveWholeRecordingsOnly) {
  std::vector<std::string> add = {"/usr/bin/timeout", "-s",        "KILL",        "",
                                  PLIM_CATALOG_PATH,  "--catalog", catalog_dir(), "add"};
  for (std::uint32_t seed = 51; seed <= 56; ++seed) {
    add.push_back(MakeSong("kill/" + std::to_string(seed) + ".flac", seed));
  }
  const char* kills_text = std::getenv("PLIM_TEST_KILLS");
  const int kills = kills_text != nullptr ? std::max(1, std::atoi(kills_text)) : 8;
  // How long a whole add takes here, so that the kills fall within one.
  const auto start = std::chrono::steady_clock::now();
  add[3] = "60";
  ASSERT_EQ(runProcess(add).exit_status, 0);
  const double whole_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fs::remove_all(catalog_dir());

  int killed = 0;
  for (int i = 0; i < kills; ++i) {
    fs::remove_all(catalog_dir());
    add[3] = std::to_string(whole_s * (i + 0.5) / kills);
    const ProcessResult run = runProcess(add);
    if (run.signal == SIGKILL) ++killed;  // timeout passes the signal on
    ProcessResult verify = Run({"verify"});
    SCOPED_TRACE("killed after " + add[3] + " s");
    if (verify.exit_status != 0) {
      EXPECT_EQ(verify.standard_error.rfind("plim-catalog: There is no catalog at", 0), 0u)
          << verify.standard_output << verify.standard_error;
    }
  }
  EXPECT_GT(killed, kills / 2) << "most kills fell within an add";
  // Ctrl-C within an add: the summary, and the status a shell gives an
  // interrupted program. Tried at several moments until one falls within.
  std::vector<std::string> interrupt = add;
  interrupt[1] = "--preserve-status";
  interrupt[2] = "-s";
  interrupt.insert(interrupt.begin() + 3, "INT");
  bool landed = false;
  for (int i = 1; i <= 8 && !landed; ++i) {
    fs::remove_all(catalog_dir());
    interrupt[4] = std::to_string(whole_s * i / 10);
    const ProcessResult run = runProcess(interrupt);
    landed = run.standard_error.find("interrupted: what was added") != std::string::npos;
    if (landed) {
      EXPECT_EQ(run.exit_status, 130) << run.standard_error;
      EXPECT_THAT(run.standard_error, HasSubstr("added "));
    }
  }
  EXPECT_TRUE(landed) << "no Ctrl-C fell within an add";
  ProcessResult finished = runProcess(std::vector<std::string>(add.begin() + 4, add.end()));
  EXPECT_EQ(finished.exit_status, 0) << finished.standard_error;
  EXPECT_EQ(Run({"verify"}).exit_status, 0);
  EXPECT_EQ(ListByTitle().size(), 6u);
}

}  // namespace
}  // namespace plim
