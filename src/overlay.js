document.getElementById('overlay').dataset.state = 'idle';
