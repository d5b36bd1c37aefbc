# Lists an ISO 9660 image through pycdlib (a reader nobody here wrote):
# one line per directory and file, "D|F<TAB>size<TAB>path", for the view
# given as the second argument (iso, rr or joliet). Exits non-zero when
# pycdlib refuses the image.
import sys

import pycdlib

image, view = sys.argv[1], (sys.argv[2] if len(sys.argv) > 2 else 'iso')
iso = pycdlib.PyCdlib()
iso.open(image)
key = {'iso': 'iso_path', 'rr': 'rr_path', 'joliet': 'joliet_path'}[view]
for path, dirs, files in iso.walk(**{key: '/'}):
    base = path.rstrip('/')
    for d in dirs:
        print('D\t0\t%s/%s' % (base, d))
    for f in files:
        rec = iso.get_record(**{key: '%s/%s' % (base, f)})
        print('F\t%d\t%s/%s' % (rec.get_data_length(), base, f))
iso.close()
