#include "throwaway_postgres.h"

#include <cstdio>
#include <iostream>
#include <QCoreApplication>
#include <string>

// Starts a throwaway PostgreSQL cluster with one empty database, prints "url <address>" and
// keeps the cluster until standard input closes (the campaign ended, or was killed).
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    fixture::ThrowawayPostgres postgres;
    if (!postgres.error().isEmpty()) {
        std::fprintf(stderr, "throwaway_postgres: %s\n", postgres.error().toLocal8Bit().constData());
        return 1;
    }
    const std::string url = postgres.settings(postgres.createDatabase()).url;
    std::printf("url %s\n", url.c_str());
    std::fflush(stdout);
    for (std::string line; std::getline(std::cin, line);) {
    }
    return 0;
}
