// The server link object (the version check). A stand-in until the REST worker exists.
//
// Created by: the main window in FormCreate; lives until the program ends. UI thread.
#pragma once

namespace orvel {

class TDataGet {
public:
    // Starts the version request and returns at once.
    void GetVersion();
};

} // namespace orvel
