#include "click/ClickSound.h"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace tw::click {
namespace {

Result<std::vector<std::byte>> readWholeFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return fail("cannot open " + path);
    }
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    if (file.bad()) {
        return fail("cannot read " + path);
    }
    std::vector<std::byte> result(bytes.size());
    std::transform(bytes.begin(), bytes.end(), result.begin(),
                   [](char c) { return static_cast<std::byte>(c); });
    return result;
}

}  // namespace

Result<ClickSound> ClickSound::load(const std::string& path) {
    ClickSound sound;
    auto bytes = readWholeFile(path);
    if (!bytes) {
        return fail("Click file could not be opened!");
    }
    sound.fileBytes_ = std::move(*bytes);

    auto decoder = audio::Mp3Decoder::create(sound.fileBytes_);
    if (!decoder) {
        return fail(std::string(audio::Mp3Decoder::createName) +
                    " failed: " + decoder.error().text);
    }
    sound.decoder_ = std::move(*decoder);

    auto output = audio::AudioOutput::create(audio::OutputSettings{});
    if (!output) {
        return fail(std::string(audio::AudioOutput::createName) +
                    " failed: " + output.error().text);
    }
    sound.output_ = std::move(*output);
    sound.output_->waitReady();

    sound.player_ = sound.output_->createPlayer(*sound.decoder_);
    return sound;
}

}  // namespace tw::click
