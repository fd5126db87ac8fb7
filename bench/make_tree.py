#!/usr/bin/env python3
"""Makes a realistic media-library tree for the scan benchmarks.

The tree has folders of films, series, courses, music and photos several levels deep, with a
varying fan-out; names in Latin and Cyrillic script, with accents written both composed and
decomposed, numbered names that need numeric order ("Lesson 2" before "Lesson 10"), hidden and
service folders. Files are sparse (their sizes are set, no data is written), so a tree of a
million entries takes little disk space. The same seed gives the same tree.

The media-disk shape (--media-disk) is the tree of a user's film and music disk: about half of
the files are of the audio and video kinds, sizes are log-normal per kind (films around a
gigabyte, songs a few megabytes, subtitles a few kilobytes), and of the media files a part are
real audio and video made with the ffmpeg tool (copies of a pool of clips made once, beside the
tree), the rest zero-filled (sparse: read, they are all zeros, as a preallocated download that
never finished leaves them). Its seed is its own (23 unless given).

usage: make_tree.py FOLDER [--entries N] [--seed S] [--max-depth D]
                    [--no-media | --media-disk [--real-fraction F]]
"""

import argparse
import math
import os
import random
import shutil
import subprocess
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

# The media-disk shape: (extension, median size in bytes, sigma of the log-normal, weight). The
# audio and video kinds carry about half of the weight.
MEDIA_DISK = [("mkv", 1_400_000_000, 0.8, 9), ("mp4", 700_000_000, 1.0, 7), ("avi", 700_000_000, 0.5, 4),
              ("m4v", 300_000_000, 1.0, 1), ("mov", 200_000_000, 1.2, 1), ("mpg", 500_000_000, 1.0, 1),
              ("vob", 1_000_000_000, 0.2, 1), ("m2ts", 2_000_000_000, 1.0, 1), ("ts", 1_500_000_000, 1.0, 1),
              ("webm", 50_000_000, 1.5, 1), ("wmv", 100_000_000, 1.0, 1), ("flv", 60_000_000, 1.0, 1),
              ("mp3", 6_000_000, 0.5, 12), ("flac", 30_000_000, 0.5, 5), ("m4a", 7_000_000, 0.6, 2),
              ("m4b", 200_000_000, 0.8, 1), ("ogg", 5_000_000, 0.6, 1), ("opus", 4_000_000, 0.6, 1),
              ("wav", 40_000_000, 0.8, 1), ("aac", 5_000_000, 0.6, 1), ("wma", 5_000_000, 0.6, 1),
              ("jpg", 2_500_000, 0.9, 14), ("png", 800_000, 1.2, 4), ("srt", 60_000, 0.6, 8),
              ("nfo", 3_000, 0.7, 4), ("txt", 4_000, 1.5, 4), ("cue", 2_000, 0.5, 2),
              ("log", 8_000, 1.0, 2), ("pdf", 2_000_000, 1.2, 3), ("epub", 800_000, 0.8, 2),
              ("zip", 40_000_000, 1.5, 1), ("db", 200_000, 1.0, 1), ("", 10_000, 2.0, 2)]
MEDIA_KINDS = {"mkv", "mp4", "avi", "m4v", "mov", "mpg", "vob", "m2ts", "ts", "webm", "wmv", "flv",
               "mp3", "flac", "m4a", "m4b", "ogg", "opus", "wav", "aac", "wma"}

# Clips for the real media of the media-disk shape: ffmpeg arguments between the input and the
# output, per extension, two of each (one short and small, one longer and larger).
VIDEO = ["-f", "lavfi", "-i", "testsrc2=size={size}:rate=25:d={seconds}", "-f", "lavfi", "-i",
         "sine=d={seconds}"]
AUDIO = ["-f", "lavfi", "-i", "sine=frequency={tone}:d={seconds}"]
CLIPS = {
    "mkv": VIDEO + ["-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac"],
    "mp4": VIDEO + ["-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac"],
    "m4v": VIDEO + ["-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-f", "mp4"],
    "mov": VIDEO + ["-c:v", "mpeg4", "-c:a", "aac"],
    "avi": VIDEO + ["-c:v", "mpeg4", "-c:a", "libmp3lame"],
    "mpg": VIDEO + ["-c:v", "mpeg2video", "-c:a", "mp2"],
    "vob": VIDEO + ["-c:v", "mpeg2video", "-c:a", "ac3", "-f", "vob"],
    "m2ts": VIDEO + ["-c:v", "libx264", "-preset", "ultrafast", "-c:a", "ac3", "-f", "mpegts"],
    "ts": VIDEO + ["-c:v", "mpeg2video", "-c:a", "mp2", "-f", "mpegts"],
    "webm": VIDEO + ["-c:v", "libvpx", "-deadline", "realtime", "-c:a", "libopus"],
    "wmv": VIDEO + ["-c:v", "wmv2", "-c:a", "wmav2"],
    "flv": VIDEO + ["-c:v", "flv1", "-c:a", "libmp3lame", "-ar", "44100"],
    "mp3": AUDIO + ["-c:a", "libmp3lame", "-q:a", "4"],
    "flac": AUDIO + ["-c:a", "flac"],
    "m4a": AUDIO + ["-c:a", "aac"],
    "m4b": AUDIO + ["-c:a", "aac", "-f", "ipod"],
    "ogg": AUDIO + ["-c:a", "libvorbis"],
    "opus": AUDIO + ["-c:a", "libopus"],
    "wav": AUDIO + ["-c:a", "pcm_s16le"],
    "aac": AUDIO + ["-c:a", "aac", "-f", "adts"],
    "wma": AUDIO + ["-c:a", "wmav2"],
}


def make_clips(pool):
    """Makes the pool of real clips once (kept beside the tree); returns {extension: [paths]}."""
    os.makedirs(pool, exist_ok=True)
    clips = {}
    for extension, arguments in CLIPS.items():
        for index, (size, seconds, tone) in enumerate([("320x240", 3, 440), ("640x360", 8, 660)]):
            path = os.path.join(pool, f"{index}.{extension}")
            if not os.path.exists(path):
                filled = [a.format(size=size, seconds=seconds, tone=tone) for a in arguments]
                subprocess.run(["ffmpeg", "-nostdin", "-y", "-loglevel", "error"] + filled + [path],
                               check=True)
            clips.setdefault(extension, []).append(path)
    return clips


class MediaDisk:
    """The files of the media-disk shape: kinds by weight, log-normal sizes, real or zero-filled."""

    def __init__(self, rng, clips, real_fraction):
        self.rng = rng
        self.clips = clips
        self.real_fraction = real_fraction
        self.weights = [weight for _, _, _, weight in MEDIA_DISK]

    def make(self, path_without_extension):
        extension, median, sigma, _ = self.rng.choices(MEDIA_DISK, weights=self.weights)[0]
        path = path_without_extension + ("." + extension if extension else "")
        if os.path.exists(path):
            return False
        if extension in MEDIA_KINDS and self.rng.random() < self.real_fraction:
            shutil.copyfile(self.rng.choice(self.clips[extension]), path)
            return True
        size = min(int(self.rng.lognormvariate(math.log(median), sigma)), 64 << 30)
        descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        os.ftruncate(descriptor, size)
        os.close(descriptor)
        return True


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


def make(folder, entries, seed, max_depth, extensions, media_disk=None):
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
            if media_disk is not None:
                base = name(rng, index)
                if rng.random() < 0.03:
                    base = "." + base
                made += media_disk.make(os.path.join(path, base))
                continue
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
    parser.add_argument("--seed", type=int)
    parser.add_argument("--max-depth", type=int, default=9)
    parser.add_argument("--no-media", action="store_true",
                        help="no audio or video files (nothing for a scan to measure)")
    parser.add_argument("--media-disk", action="store_true",
                        help="the shape of a film and music disk (see above)")
    parser.add_argument("--real-fraction", type=float, default=0.02,
                        help="media-disk shape: the part of the media files that are real")
    options = parser.parse_args()
    media_disk = None
    if options.media_disk:
        seed = 23 if options.seed is None else options.seed
        clips = make_clips(os.path.join(os.path.dirname(os.path.abspath(options.folder)),
                                        "clips"))
        media_disk = MediaDisk(random.Random(seed * 7919), clips, options.real_fraction)
    else:
        seed = 1 if options.seed is None else options.seed
    made = make(options.folder, options.entries, seed, options.max_depth,
                EXTENSIONS_NO_MEDIA if options.no_media else EXTENSIONS, media_disk)
    print(f"{made} entries in {options.folder}", file=sys.stderr)


if __name__ == "__main__":
    main()
