#!/usr/bin/env python3
"""Makes a realistic media-library tree for the scan benchmarks.

The tree has folders of films, series, courses, music and photos several levels deep, with a
varying fan-out; names in Latin and Cyrillic script, with accents written both composed and
decomposed, numbered names that need numeric order ("Lesson 2" before "Lesson 10"), hidden and
service folders. Files are sparse (their sizes are set, no data is written), so a tree of a
million entries takes little disk space. The same seed gives the same tree.

usage: make_tree.py FOLDER [--entries N] [--seed S] [--max-depth D] [--no-media]
"""

import argparse
import os
import random
import sys
import unicodedata

WORDS_LATIN = ["Film", "Season", "Lesson", "Lecture", "Album", "Track", "Photo", "Trip", "Notes",
               "Archive", "Course", "Chapter", "Episode", "Concert", "Draft"]
WORDS_CYRILLIC = ["Фильм", "Сезон", "Лекция", "Урок", "Альбом", "Трек", "Поездка", "Заметки",
                  "Архив", "Курс", "Глава", "Серия", "Концерт", "Ёлка", "Черновик"]
WORDS_ACCENTED = ["Café", "Élan", "Crème", "Noël", "Mañana", "Façade", "Résumé", "Björk",
                  "Zoë", "Über"]
SERVICE = [".git", ".cache", ".Trashes", "$RECYCLE.BIN", "System Volume Information",
           "__MACOSX", ".thumbnails"]
EXTENSIONS = [("mkv", 700_000_000), ("mp4", 300_000_000), ("avi", 150_000_000),
              ("mp3", 6_000_000), ("flac", 30_000_000), ("m4a", 5_000_000),
              ("jpg", 3_000_000), ("png", 1_000_000), ("pdf", 2_000_000), ("epub", 800_000),
              ("txt", 4_000), ("srt", 60_000), ("nfo", 2_000), ("", 10_000)]
# The same shape without audio and video, for timing the walk alone: nothing to measure.
EXTENSIONS_NO_MEDIA = [("pdf", 2_000_000), ("epub", 800_000), ("djvu", 5_000_000),
                       ("jpg", 3_000_000), ("png", 1_000_000), ("txt", 4_000),
                       ("srt", 60_000), ("nfo", 2_000), ("zip", 40_000_000),
                       ("docx", 100_000), ("", 10_000)]


def word(rng):
    roll = rng.random()
    if roll < 0.45:
        text = rng.choice(WORDS_LATIN)
    elif roll < 0.85:
        text = rng.choice(WORDS_CYRILLIC)
    else:
        text = rng.choice(WORDS_ACCENTED)
        if rng.random() < 0.5:
            text = unicodedata.normalize("NFD", text)
    return text


def name(rng, index):
    base = word(rng)
    if rng.random() < 0.7:
        return f"{base} {index + 1}"
    return f"{base} {word(rng)} {index + 1}"


def file_name(rng, index, extensions):
    extension, size = rng.choice(extensions)
    base = name(rng, index)
    if rng.random() < 0.03:
        base = "." + base
    return (base + "." + extension if extension else base), int(size * rng.uniform(0.1, 1.5))


def make(folder, entries, seed, max_depth, extensions):
    rng = random.Random(seed)
    os.makedirs(folder, exist_ok=True)
    made = 0
    queue = [(folder, 0)]
    head = 0
    while made < entries and head < len(queue):
        path, depth = queue[head]
        head += 1
        files = int(rng.lognormvariate(2.3, 0.9))
        folders = 0 if depth >= max_depth else max(1 if depth < 2 else 0,
                                                      int(rng.lognormvariate(0.9, 0.8)))
        if rng.random() < 0.04 and depth > 0:
            service = os.path.join(path, rng.choice(SERVICE))
            if not os.path.exists(service):
                os.mkdir(service)
                made += 1
                queue.append((service, depth + 1))
        for index in range(folders):
            if made >= entries:
                break
            child = os.path.join(path, name(rng, index))
            if os.path.exists(child):
                continue
            os.mkdir(child)
            made += 1
            queue.append((child, depth + 1))
        for index in range(files):
            if made >= entries:
                break
            base, size = file_name(rng, index, extensions)
            child = os.path.join(path, base)
            if os.path.exists(child):
                continue
            descriptor = os.open(child, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
            os.ftruncate(descriptor, size)
            os.close(descriptor)
            made += 1
        if head == len(queue) and made < entries:
            # The tree ran out of folders to fill: open a new branch at the top.
            child = os.path.join(folder, f"Branch {len(queue)}")
            os.makedirs(child, exist_ok=True)
            made += 1
            queue.append((child, 1))
    return made


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder")
    parser.add_argument("--entries", type=int, default=100_000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--max-depth", type=int, default=9)
    parser.add_argument("--no-media", action="store_true",
                        help="no audio or video files (nothing for a scan to measure)")
    options = parser.parse_args()
    made = make(options.folder, options.entries, options.seed, options.max_depth,
                EXTENSIONS_NO_MEDIA if options.no_media else EXTENSIONS)
    print(f"{made} entries in {options.folder}", file=sys.stderr)


if __name__ == "__main__":
    main()
